// The template state of the module dictionary as a core snapshot.
#include <string>

#include "pymivra/host/args.h"
#include "pymivra/host/arrays.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/keypoints.h"
#include "pymivra/records/template_state.h"

namespace pymivra {

using host::ModuleAttr;

HostTemplateSnapshot TakeTemplateSnapshot(std::string* image_error) {
  HostTemplateSnapshot snap;
  // The attributes are read anew on every call, so a value the host assigned since the last
  // snapshot is seen.
  py::object keypoints = ModuleAttr("_TEMPLATE_KEYPOINTS");
  if (!keypoints.is_none()) {
    snap.state.keypoints_loaded = true;
    const host::KeypointPolicy host_float{host::CoordinateRule::kHostFloat};
    for (py::handle entry : keypoints) {
      snap.state.keypoints.push_back(host::ReadKeypoint(entry, host_float).point);
    }
  }
  py::object image = ModuleAttr("_TEMPLATE_IMAGE");
  if (!image.is_none()) {
    // Without a place for the text the conversion throws; with one, the call goes on without an
    // image.
    if (image_error == nullptr) {
      snap.image = host::MatFromHost(image, "_TEMPLATE_IMAGE", "template_image");
    } else if (!host::TryMatFromHost(image, "_TEMPLATE_IMAGE", "template_image", &snap.image,
                                     image_error)) {
      // Resets whatever the failed attempt left, so the image reads as unset.
      snap.image = host::HostMat();
    }
    // Copying a cv::Mat shares its pixels, so snap.image must live as long as the state that
    // points into them.
    snap.state.image = snap.image.mat;
  }
  snap.state.max_x = host::HostFloat(ModuleAttr("_TEMPLATE_MAX_X"));
  snap.state.max_y = host::HostFloat(ModuleAttr("_TEMPLATE_MAX_Y"));
  return snap;
}

}  // namespace pymivra
