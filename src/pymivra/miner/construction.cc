// Mivra(path_hf_repo): five guarded loads under one outer guard. A guarded load prints one
// failure line and leaves its attribute absent; the outer guard turns any other failure into
// the `health` text. Construction returns the object in both cases.
#include <cxxabi.h>
#include <optional>
#include <string>
#include <utility>

#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"
#include "pymivra/miner/miner.h"
#include "pymivra/network/network.h"
#include "pymivra/records/template_state.h"

namespace pymivra {

namespace {

using host::ExceptionText;
using host::ExceptionTypeName;
using host::ModuleAttr;
using host::Print;

// The host's path join: `path / name`.
py::object Join(py::handle path, const char* name) {
  py::str file(name);
  PyObject* joined = PyNumber_TrueDivide(path.ptr(), file.ptr());
  if (joined == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(joined);
}

// One guarded load: a failure prints "<prefix><type name>: <text>" and construction goes on.
// A failure of that print reaches the outer guard.
template <typename Body>
void GuardedLoad(const char* prefix, Body&& body) {
  std::optional<py::error_already_set> failure = host::CatchExceptionFamily(body);
  if (failure) {
    Print(std::string(prefix) + ExceptionTypeName(*failure) + ": " + ExceptionText(*failure));
  }
}

py::object ParseNetworkConfig(py::handle config_kp_path) {
  py::object file = py::module_::import("builtins").attr("open")(config_kp_path, "r");
  py::object cfg;
  try {
    cfg = ModuleAttr("yaml").attr("safe_load")(file);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: no host code runs on it
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return cfg;
}

// The folder as the object the file names are joined to. A str or any other os.PathLike than a
// pathlib.Path becomes the pathlib.Path it names (a str has no `/`, and the loaders take a
// pure path for a file object); anything else is taken as it is. A PathLike whose __fspath__
// fails or gives bytes fails here, in the outer guard.
py::object FolderPath(py::handle path) {
  py::module_ pathlib = py::module_::import("pathlib");
  py::module_ os = py::module_::import("os");
  const bool names_a_path =
      py::isinstance<py::str>(path) || py::isinstance(path, os.attr("PathLike"));
  if (names_a_path && !py::isinstance(path, pathlib.attr("Path"))) {
    return pathlib.attr("Path")(os.attr("fspath")(path));
  }
  return py::reinterpret_borrow<py::object>(path);
}

void ConstructGuarded(py::handle self, py::handle path_hf_repo) {
  const py::object path = FolderPath(path_hf_repo);
  Print("Path to HF repo:  " + std::string(py::str(path)));
  const bool cuda = host::Truthy(ModuleAttr("torch").attr("cuda").attr("is_available")());
  const std::string device = cuda ? "cuda" : "cpu";

  GuardedLoad("Failed to load BBox model: ", [&] {
    py::object model_path = Join(path, "detection.onnx");
    py::object bbox_model = ModuleAttr("YOLO")(model_path);
    py::setattr(self, "bbox_model", bbox_model);
    Print("BBox Model Loaded: class name " + std::string(py::str(bbox_model.attr("names"))));
  });

  GuardedLoad("Failed to load Team Classifier: ", [&] {
    py::object team_model_path = Join(path, "osnet_model.pth.tar-100");
    py::dict kwargs;
    kwargs["device"] = device;
    kwargs["batch_size"] = 32;
    kwargs["model_name"] = py::str(team_model_path);
    py::setattr(self, "team_classifier", ModuleAttr("TeamClassifier")(**kwargs));
    Print("Team Classifier Loaded");
  });

  py::setattr(self, "last_score", py::int_(0));
  py::setattr(self, "last_valid_keypoints", py::none());
  py::setattr(self, "team_classifier_fitted", py::bool_(false));
  py::setattr(self, "player_crops_for_fit", py::list());

  GuardedLoad("Failed to load keypoints YOLO model: ", [&] {
    py::setattr(self, "keypoints_model_yolo", ModuleAttr("YOLO")(Join(path, "keypoint.pt")));
  });

  GuardedLoad("Failed to load keypoints model: ", [&] {
    py::object model_kp_path = Join(path, "keypoint");
    py::object config_kp_path = Join(path, "hrnetv2_w48.yaml");
    py::object cfg_kp = ParseNetworkConfig(config_kp_path);
    // Tensors only: a file that holds anything else is refused and nothing in it runs.
    py::object loaded_state_kp = ReadWeightFile(model_kp_path, py::str(device));
    py::object model = GetClsNet(cfg_kp);
    model.attr("load_state_dict")(loaded_state_kp);
    model.attr("to")(device);
    model.attr("eval")();
    py::setattr(self, "keypoints_model", model);
    Print("Keypoints Model (keypoint.pt) Loaded");
  });

  GuardedLoad("Failed to load template: ", [&] {
    py::object template_image_path = Join(path, "football_pitch_template.png");
    py::object loaded = LoadTemplateFromFile(py::str(template_image_path));
    std::vector<py::object> pair = host::UnpackExactly(loaded, 2);
    py::setattr(self, "template_image", pair[0]);
    py::setattr(self, "template_keypoints", pair[1]);
  });

  py::setattr(self, "kp_threshold", py::float_(0.1));
  py::setattr(self, "pitch_batch_size", py::int_(8));
  py::setattr(self, "health", py::str("healthy"));
  Print("\u2705 Keypoints Model Loaded");
}

// The outer guard's report: type, text and traceback, then the failure text as `health`.
void ReportConstructionFailure(py::handle self, const py::error_already_set& e) {
  const std::string exc_type = ExceptionTypeName(e);
  const std::string exc_msg = ExceptionText(e);
  py::object lines = py::module_::import("traceback")
                         .attr("format_exception")(e.type(), e.value(), e.trace());
  const std::string exc_traceback = py::str(py::str("").attr("join")(lines));
  Print("\u274c Exception type: " + exc_type);
  Print("\u274c Exception message: " + exc_msg);
  Print("\u274c Full traceback:\n" + exc_traceback);
  const std::string health = "\u274c Miner initialization failed: " + exc_type + ": " + exc_msg;
  py::setattr(self, "health", py::str(health));
  Print(health);
}

}  // namespace

void Construct(py::handle self, py::handle path_hf_repo) {
  std::optional<py::error_already_set> failure =
      host::CatchExceptionFamily([&] { ConstructGuarded(self, path_hf_repo); });
  if (failure) ReportConstructionFailure(self, *failure);
}

void MivraInit(py::detail::value_and_holder& v_h, py::args args, py::kwargs kwargs) {
  py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
  auto [bound_self, path_hf_repo] =
      host::BindMethodArgs("Mivra.__init__", {"self", "path_hf_repo"}, self, args, kwargs);
  // Constructing again keeps the calls lock that other threads may be waiting on. The holder
  // owns the new part at once, also when the construction below raises: the instance's
  // deallocation then destroys it (the lock leaves the fork registry) instead of only
  // freeing its memory.
  if (v_h.value_ptr() == nullptr) {
    v_h.value_ptr() = new MivraObject();
    v_h.type->init_instance(v_h.inst, nullptr);
  }
  Construct(self, path_hf_repo);
}

}  // namespace pymivra
