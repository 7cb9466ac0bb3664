"""inspect.Signature of a callable introspection info."""

import inspect


def generate_signature(info):
    parameters = []
    if hasattr(info, "is_method") and info.is_method():
        parameters.append(inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD))
    trailing = []
    # Only omissible arguments after the last required one take a default.
    for arg in reversed([a for a in info.get_arguments() if a.get_direction() != 1]):
        omissible = arg.may_be_null() or arg.is_optional()
        default = None if omissible and all(p.default is None for p in trailing) \
            else inspect.Parameter.empty
        trailing.append(inspect.Parameter(arg.get_name(), inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                          default=default))
    return inspect.Signature(parameters + trailing[::-1])
