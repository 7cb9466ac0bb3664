// The dependency-field reader every parser of dependency text goes through.
#include <apt-pkg/deblistparser.h>

#include <stdexcept>
#include <utility>

#include "apt_pkg.h"

namespace {

// Whether every group opened in the text closes before the text ends:
// a version relation "(…)", an architecture list "[…]" and a restriction
// list "<…>". Inside a group only its own closing character counts, as the
// library reads them: "<" is an operator in "(<< 2)", "(" is plain text in
// "[amd64 (x]".
bool groups_closed(const char *position, const char *stop) {
    char closing = 0;
    for (; position != stop; ++position) {
        if (closing != 0) {
            if (*position == closing)
                closing = 0;
            continue;
        }
        switch (*position) {
        case '(':
            closing = ')';
            break;
        case '[':
            closing = ']';
            break;
        case '<':
            closing = '>';
            break;
        }
    }
    return closing == 0;
}

}  // namespace

DependencyReader::DependencyReader(const char *text, size_t length, bool parse_architectures,
                                   bool strip_multi_arch, bool parse_restrictions, std::string architecture)
    : position_(text),
      stop_(text + length),
      parse_architectures_(parse_architectures),
      strip_multi_arch_(strip_multi_arch),
      parse_restrictions_(parse_restrictions),
      architecture_(std::move(architecture)),
      failed_(!groups_closed(text, text + length)) {}

bool DependencyReader::next(std::string &package, std::string &version, unsigned int &op) {
    if (failed_)
        return false;
    const char *after;
    try {
        after = debListParser::ParseDepends(position_, stop_, package, version, op, parse_architectures_,
                                            strip_multi_arch_, parse_restrictions_, architecture_);
    } catch (const std::logic_error &) {
        // Runs of blanks inside a list ("[  amd64]", "<!x  >") make the
        // parser cut a string that ends before it starts: it throws
        // std::length_error before it copies anything.
        failed_ = true;
        return false;
    }
    // A position that does not move forward within the text would read past
    // its end or never finish.
    if (after == nullptr || after <= position_ || after > stop_) {
        failed_ = true;
        return false;
    }
    position_ = after;
    return true;
}

PyObject *ReadDependencyGroups(DependencyReader &reader) {
    PyRef result = PyRef::steal(PyList_New(0));
    if (!result)
        return nullptr;
    PyRef group;
    while (!reader.at_end()) {
        if (!group) {
            group = PyRef::steal(PyList_New(0));
            if (!group)
                return nullptr;
        }
        std::string package, version;
        unsigned int op = 0;
        if (!reader.next(package, version, op))
            return nullptr;
        if (!package.empty()) {
            if (!AppendNew(group.get(), Py_BuildValue("(sss)", package.c_str(), version.c_str(), pkgCache::CompType(op))))
                return nullptr;
        }
        if ((op & pkgCache::Dep::Or) == pkgCache::Dep::Or)
            continue;
        if (PyList_GET_SIZE(group.get()) > 0 && PyList_Append(result.get(), group.get()) < 0)
            return nullptr;
        group.reset();
    }
    // A text ending in an or-bar leaves its last group open: keep what
    // that group collected rather than dropping it silently.
    if (group && PyList_GET_SIZE(group.get()) > 0 && PyList_Append(result.get(), group.get()) < 0)
        return nullptr;
    return result.release();
}
