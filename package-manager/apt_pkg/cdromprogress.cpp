// The CD-ROM adaptor: the reports of adding and identifying a CD-ROM as
// calls of a Python progress object. The lock stays held throughout.
#include <iostream>

#include "apt_pkg.h"
#include "progress.h"

namespace {

// Reports an answer that cannot be read; false.
bool unparsable(const char *what) {
    PyErr_Clear();
    std::cerr << what << ": result could not be parsed" << std::endl;
    return false;
}

// Takes a new name for the medium; false for the one the library rejected
// last time, which it would only reject again.
bool take_name(std::string &Name, const char *name) {
    if (Name == name)
        return false;
    Name = name;
    return true;
}

}  // namespace

void PyCdromProgress::Update(std::string text, int current) {
    if (Raised())
        return;
    SetAttr("total_steps", PyLong_FromLong(totalSteps));
    RunSimpleCallback("update", Py_BuildValue("(Ni)", CppPyStringReplaced(text), current));
}

// A question whose answer raised is answered no: the library stops asking,
// and the caller of the scan raises the exception.
bool PyCdromProgress::ChangeCdrom() {
    PyObject *raw = nullptr;
    RunSimpleCallback(HasAttr("changeCdrom") ? "changeCdrom" : "change_cdrom", PyTuple_New(0), &raw);
    PyRef result = PyRef::steal(raw);
    if (Raised())
        return false;
    unsigned char answer = 1;
    // The medium is taken as changed when the answer cannot be read.
    if (!result || !PyArg_Parse(result.get(), "b", &answer))
        return !unparsable("ChangeCdrom");
    return answer != 0;
}

// The library asks again for as long as the name it gets is no valid one,
// so an answer that cannot be read, or the name it rejected last time, ends
// the asking instead of going round for good.
bool PyCdromProgress::AskCdromName(std::string &Name) {
    PyObject *raw = nullptr;
    // The first spelling is the one older progress objects implement.
    if (HasAttr("askAdromName")) {
        RunSimpleCallback("askAdromName", PyTuple_New(0), &raw);
        PyRef result = PyRef::steal(raw);
        if (Raised())
            return false;
        unsigned char flag = 0;
        const char *name = nullptr;
        if (!result || !PyArg_Parse(result.get(), "(bs)", &flag, &name))
            return unparsable("AskCdromName");
        return take_name(Name, name) && flag != 0;
    }
    RunSimpleCallback("ask_cdrom_name", PyTuple_New(0), &raw);
    PyRef result = PyRef::steal(raw);
    if (Raised() || result.get() == Py_None)
        return false;
    const char *name = nullptr;
    if (!result || !PyArg_Parse(result.get(), "s", &name))
        return unparsable("ask_cdrom_name");
    return take_name(Name, name);
}
