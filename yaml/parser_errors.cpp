// Translation of libyaml's parser error record into the package's exceptions.
#include "libyaml_values.h"
#include "mark.h"
#include "module.h"
#include "names.h"
#include "native/pyref.h"
#include "parser.h"
#include "traceback.h"

namespace yamlbind {

using native::PyRef;

namespace {

// Turns the error libyaml left in the parser record into a Python exception. raise_parser_error
// gets the exception object through the operations table and raises it; parser_error picks its
// form by error code, with marks for scanner and parser errors and an offset for reader errors. A
// null result along the way means a Python exception is already set, and that one is reported
// instead.
PyObject *marked_error(CParserObject *self, PyObject *class_name) {
    const yaml_parser_t &p = self->parser;
    // A mark accompanies only a text that is set; without a context, None takes the place of its
    // mark.
    PyRef context_mark = PyRef::steal(p.context ? make_mark(self->input_name, p.context_mark)
                                                : Py_NewRef(Py_None));
    if (!context_mark) return nullptr;
    PyRef problem_mark = PyRef::steal(p.problem ? make_mark(self->input_name, p.problem_mark)
                                                : Py_NewRef(Py_None));
    if (!problem_mark) return nullptr;
    PyRef context = PyRef::steal(optional_text(p.context));
    if (!context) return nullptr;
    PyRef problem = PyRef::steal(optional_text(p.problem));
    if (!problem) return nullptr;
    PyObject *args[] = {context.get(), context_mark.get(), problem.get(), problem_mark.get()};
    return call_global(class_name, args, 4);
}

PyObject *reader_error(CParserObject *self) {
    const yaml_parser_t &p = self->parser;
    PyRef offset = PyRef::steal(PyLong_FromSize_t(p.problem_offset));
    PyRef value = PyRef::steal(PyLong_FromLong(p.problem_value));
    // The encoding argument is "?" whatever encoding the parser is reading.
    PyRef encoding = PyRef::steal(PyUnicode_FromString("?"));
    PyRef problem = PyRef::steal(optional_text(p.problem));
    if (!offset || !value || !encoding || !problem) return nullptr;
    PyObject *args[] = {self->input_name, offset.get(), value.get(), encoding.get(), problem.get()};
    return call_global(names::ReaderError, args, 5);
}

}  // namespace

PyObject *parser_error(CParserObject *self) {
    PyObject *result = nullptr;
    switch (self->parser.error) {
    case YAML_MEMORY_ERROR:
        // The class itself is returned, so no instance has to be built here when memory has run
        // out.
        result = Py_NewRef(PyExc_MemoryError);
        break;
    case YAML_READER_ERROR:
        result = reader_error(self);
        break;
    case YAML_SCANNER_ERROR:
        result = marked_error(self, names::ScannerError);
        break;
    case YAML_PARSER_ERROR:
        result = marked_error(self, names::ParserError);
        break;
    // Taken when no error is recorded and for codes without a case above; result stays null.
    default:
        PyErr_SetString(PyExc_ValueError, "no parser error");
        break;
    }
    if (!result) add_traceback("CParser._parser_error");
    return result;
}

PyObject *raise_parser_error(CParserObject *self) {
    PyRef error = PyRef::steal(self->ops->parser_error(self));
    // Building the exception failed, and the error from that attempt stays set.
    if (!error) return nullptr;
    raise_object(error.get());
    return nullptr;
}

}  // namespace yamlbind
