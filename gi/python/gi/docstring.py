"""Documentation text of an introspection info."""


def _argument_text(arg):
    return arg.get_name()


def generate_doc_string(info):
    get_arguments = getattr(info, "get_arguments", None)
    if get_arguments is None:
        return f"{info.get_namespace()}.{info.get_name()}"
    names = ", ".join(_argument_text(a) for a in get_arguments()
                      if a.get_direction() != 1)
    return f"{info.get_name()}({names})"
