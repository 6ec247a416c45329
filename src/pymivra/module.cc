// Module start-up: hand-written multi-phase initialisation.
//
// create: records the first interpreter and refuses any other; returns the existing module
//         object when start-up already succeeded.
// exec:   the once-only guard, the imports in order, the sys.path append, the sibling import
//         of TeamClassifier, then every area's definitions in order. A failure
//         leaves the module not loaded, so importing again runs it all again.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "mivra/network/torch_fork.h"
#include "mivra/util/fork_registry.h"
#include "mivra/util/heap_bound.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/interpreter_exit.h"
#include "pymivra/host/interruption.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/output.h"
#include "pymivra/registry.h"

namespace py = pybind11;

namespace {

// A breach of the fork registry's rule in a user's process is said on stderr and the call goes
// on; the test suites ask for strict checking (fork_registry.h). Set as the module loads,
// before any of its threads runs.
[[maybe_unused]] const bool kForkRuleModeSet =
    (mivra::fork_rule::SetMode(mivra::fork_rule::ModeOfEnvironment()), true);

PyInterpreterState* g_interpreter = nullptr;
PyObject* g_module = nullptr;  // set once start-up succeeded; kept for the process
bool g_initialised = false;

void Bind(py::module_& m, const char* name, py::handle value) { m.attr(name) = value; }

void RunImports(py::module_& m) {
  Bind(m, "os", py::module_::import("os"));
  Bind(m, "sys", py::module_::import("sys"));
  Bind(m, "time", py::module_::import("time"));
  Bind(m, "traceback", py::module_::import("traceback"));
  Bind(m, "torch", py::module_::import("torch"));
  Bind(m, "nn", py::module_::import("torch.nn"));
  Bind(m, "F", py::module_::import("torch.nn.functional"));
  Bind(m, "logging", py::module_::import("logging"));
  Bind(m, "cv2", py::module_::import("cv2"));
  Bind(m, "np", py::module_::import("numpy"));
  Bind(m, "yaml", py::module_::import("yaml"));
  Bind(m, "psutil", py::module_::import("psutil"));
  Bind(m, "gc", py::module_::import("gc"));
  auto from_import = [&m](const char* module, std::initializer_list<const char*> names) {
    py::module_ mod = py::module_::import(module);
    for (const char* name : names) {
      if (!py::hasattr(mod, name)) {
        PyErr_Format(PyExc_ImportError, "cannot import name %s", name);
        throw py::error_already_set();
      }
      Bind(m, name, mod.attr(name));
    }
  };
  from_import("ultralytics", {"YOLO"});
  from_import("pydantic", {"BaseModel"});
  from_import("typing", {"List", "Tuple", "Dict", "Optional", "Any", "Sequence"});
  from_import("numpy", {"ndarray", "array", "float32", "uint8"});
  from_import("multiprocessing", {"cpu_count"});
  from_import("pathlib", {"Path"});

  // The module's own directory goes last on the import path, on every start-up.
  py::module_ os_path = py::module_::import("os.path");
  py::object dir = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
  py::module_::import("sys").attr("path").attr("append")(dir);

  from_import("team_classifier_osnet", {"TeamClassifier"});
}

void RunStartup(py::module_& m) {
  // Docstrings hold exactly the text each definition gives: no generated signatures. The
  // option is scoped, so it must live across every registration.
  py::options options;
  options.disable_function_signatures();
  // Before the calls start threads: the C library sets its limit of heaps once, when the
  // process first spreads over more than a few.
  mivra::BoundCLibraryHeaps();
  pymivra::host::SetModule(m);
  RunImports(m);
  pymivra::host::InstallInterruptionProbe();
  pymivra::host::InstallExitHandler();
  pymivra::RegisterRecords(m);
  pymivra::RegisterNetwork(m);
  pymivra::RegisterAliasesAndLogger(m);
  pymivra::RegisterPitchConstants(m);
  pymivra::RegisterProjection(m);
  pymivra::RegisterAccelerated(m);
  pymivra::RegisterTemplateState(m);
  pymivra::RegisterDuplicates(m);
  pymivra::RegisterCompletion(m);
  pymivra::RegisterCandidates(m);
  pymivra::RegisterFrameTasks(m);
  pymivra::RegisterAdjust(m);
  pymivra::RegisterAdjustmentPass(m);
  pymivra::RegisterSparse(m);
  pymivra::RegisterCornerRepair(m);
  pymivra::RegisterPasses(m);
  pymivra::RegisterMiner(m);
  pymivra::AddTextSignatures(m);
  // A forked child's libtorch thread count is settled at its first entry, before anything the
  // call reaches runs libtorch (the stand-ins' models included).
  pymivra::host::RaiseKeptErrorsOnReturn(m, &mivra::EnterTorchWork);
}

PyObject* MivraCreate(PyObject* spec, PyModuleDef* /*def*/) {
  PyInterpreterState* interp = PyInterpreterState_Get();
  if (g_interpreter == nullptr) {
    g_interpreter = interp;
  } else if (g_interpreter != interp) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  struct Copy {
    const char* from;
    const char* to;
  };
  for (Copy c : {Copy{"loader", "__loader__"}, Copy{"origin", "__file__"},
                 Copy{"parent", "__package__"}}) {
    PyObject* v = PyObject_GetAttrString(spec, c.from);
    if (v == nullptr) {
      Py_DECREF(module);
      return nullptr;
    }
    int rc = PyObject_SetAttrString(module, c.to, v);
    Py_DECREF(v);
    if (rc < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  PyObject* locations = PyObject_GetAttrString(spec, "submodule_search_locations");
  if (locations == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  if (locations != Py_None && PyObject_SetAttrString(module, "__path__", locations) < 0) {
    Py_DECREF(locations);
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(locations);
  return module;
}

int MivraExec(PyObject* module) {
  if (g_initialised) {
    if (module == g_module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'mivra' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  try {
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    RunStartup(m);
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  }
  Py_INCREF(module);
  g_module = module;
  g_initialised = true;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(MivraCreate)},
    {Py_mod_exec, reinterpret_cast<void*>(MivraExec)},
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "mivra",
    nullptr,  // no docstring
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_mivra() { return PyModuleDef_Init(&g_def); }
