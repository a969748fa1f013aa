// kestrin.serve: serves a user's handler through an append-only input file
// and marker lines on standard output.
#include "input.hpp"
#include "loop.hpp"
#include "markers.hpp"
#include "state.hpp"
#include "turn.hpp"

namespace py = pybind11;
using namespace kestrin;
using namespace kestrin::serve;

namespace {

// Published as INPUT_PATH and taken once as serve_loop's default input_path.
constexpr const char *kInputPath = "/tmp/qz_session_input.jsonl";

// Takes a new reference that is never released, so each pointer stored in State stays valid for
// the life of the process.
PyObject *keep(py::handle obj) { return py::reinterpret_borrow<py::object>(obj).release().ptr(); }

}  // namespace

PYBIND11_MODULE(serve, m, py::mod_gil_not_used()) {
    m.doc() = "Serves an interactive session: prompts arrive as lines appended to an input file, "
              "answers leave as marker lines on standard output.";

    State &st = state();
    // Every later global() and builtin() lookup reads this live dict, which is why rebinding a
    // module attribute from Python takes effect at once.
    st.globals = keep(PyModule_GetDict(m.ptr()));
    st.builtins = keep(PyModule_GetDict(import_module("builtins").ptr()));
    st.iterable = keep(import_module("collections.abc").attr("Iterable"));
    // The kwnames tuple that print_line passes with its vectorcall.
    st.flush_kwnames = keep(py::make_tuple("flush"));

    // Exposed as module attributes so the serve functions find them by name and callers can
    // replace them.
    for (const char *name : {"json", "os", "time", "typing"}) m.attr(name) = import_module(name);

    m.attr("INPUT_PATH") = kInputPath;
    m.attr("TURN_START") = "ORRISK_TURN_START";
    m.attr("TURN_TOKEN") = "ORRISK_TOKEN";
    m.attr("TURN_END") = "ORRISK_TURN_END";
    m.attr("TURN_ERROR") = "ORRISK_TURN_ERROR";
    m.attr("SESSION_READY") = "ORRISK_SESSION_READY";
    m.attr("HEARTBEAT") = "ORRISK_HEARTBEAT";
    m.attr("HEARTBEAT_INTERVAL") = 15.0;
    m.attr("STOP_LINE") = "__STOP__";
    // A typing alias only: a callable taking any arguments and returning a str or an iterable of
    // str, with the return type given as text.
    m.attr("Handler") = m.attr("typing").attr("Callable")[py::make_tuple(py::ellipsis(), "str | Iterable[str]")];

    st.opener = keep(py::cpp_function(&open_nofollow, py::arg("path"), py::arg("flags")));
    st.response_iter_type = keep(make_response_iter_type(m));

    m.def("_read_new_lines", [](py::object fh) { return read_new_lines(fh); }, py::arg("fh"),
          "The lines completed since the last call, without their line ends.");
    m.def("_parse_input", &parse_input, py::arg("line"), "The record of one input line, or None.");
    m.def("_emit", &py_emit, py::arg("line"), "Prints one marker line and flushes it.");
    m.def("_emit_token", &py_emit_token, py::arg("turn"), py::arg("chunk"),
          "Prints the token line of one non-empty piece.");
    m.def("_call_handler", &call_handler, py::arg("handler"), py::arg("prompt"), py::arg("history"),
          "Calls the handler with the prompt and history, or with the prompt alone.");
    {
        // A real generator for callers; the loop itself walks the C++
        // iterator directly while this function is still the original.
        py::dict ns = exec_python_private(m,
                                          "def _iter_response(response):\n"
                                          "    \"\"\"The text pieces of a handler's response, pulled one at a time.\"\"\"\n"
                                          "    yield from _pieces(response)\n",
                                          "<kestrin.serve>");
        // Bound after the exec: the generator reads _pieces from its namespace only when it runs,
        // so the name need not exist when the function is defined.
        ns["_pieces"] = py::cpp_function(&iter_response, py::arg("response"));
        m.attr("_iter_response") = ns["_iter_response"];
    }
    // The default input_path is read from INPUT_PATH here, once, so rebinding INPUT_PATH later
    // does not change it.
    m.def("serve_loop", &serve_loop, py::arg("handler"), py::kw_only(), py::arg("history") = py::none(),
          py::arg("idle_timeout") = py::none(), py::arg("poll_interval") = 0.2,
          py::arg("input_path") = m.attr("INPUT_PATH"),
          "Serves `handler` turn by turn until a stop record or the idle time-out; returns the history.");

    // Recorded after every definition above; the fast paths compare the current module attribute
    // with these, so each must be taken from the attribute as finally assigned.
    st.orig_read_new_lines = keep(m.attr("_read_new_lines"));
    st.orig_parse_input = keep(m.attr("_parse_input"));
    st.orig_emit = keep(m.attr("_emit"));
    st.orig_emit_token = keep(m.attr("_emit_token"));
    st.orig_call_handler = keep(m.attr("_call_handler"));
    st.orig_iter_response = keep(m.attr("_iter_response"));
}
