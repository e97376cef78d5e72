// vintrel.presets: the Loader keywords of well-known training recipes, as
// plain dicts a script may read, change and pass on with **.

#include <cmath>
#include <initializer_list>
#include <string>

#include <pybind11/stl.h>

#include "bindings.h"
#include "core/limits.h"
#include "keyword_conversion.h"
#include "pipeline/sample_chain.h"

namespace py = pybind11;

namespace {

// The shorter side of the picture the validation crop is cut from, as a
// share of it: 224 of 256.
constexpr double imagenet_crop_fraction = 0.875;

// The per-channel statistics of the ImageNet training set, R, G, B.
py::tuple imagenet_mean() { return py::make_tuple(0.485, 0.456, 0.406); }
py::tuple imagenet_std() { return py::make_tuple(0.229, 0.224, 0.225); }

// `size` as a positive int (not a bool) whose square `picture` (what the
// recipe makes on the way to the output, its side size / share) is a size
// a loader can have: TypeError or ValueError naming the preset and the value.
int checked_size(const py::object& size, const char* preset, double share, const char* picture) {
  const std::string what = std::string("presets.") + preset + ": size";
  if (PyBool_Check(size.ptr()) || !PyIndex_Check(size.ptr())) {
    throw py::type_error(what + " must be an int, got " + std::string(py::str(py::type::of(size).attr("__name__"))));
  }
  const py::int_ number(size);
  if (number < py::int_(1) || number > py::int_(vintrel::max_output_side)) {
    throw py::value_error(what + " must be from 1 to " + std::to_string(vintrel::max_output_side) + ", got " +
                          std::string(py::str(size)));
  }
  const int side = number.cast<int>();
  const int scaled = static_cast<int>(std::ceil(side / share));
  try {
    vintrel::check_output_size(scaled, scaled, what + " " + std::to_string(side) + " (" + picture + " " +
                                                   std::to_string(scaled) + " x " + std::to_string(scaled) + ")");
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
  return side;
}

py::tuple square(int side) { return py::make_tuple(side, side); }

// A list, so that a script can add or drop a step of the recipe.
py::list steps(std::initializer_list<py::object> items) {
  py::list out;
  for (const py::object& item : items) out.append(item);
  return out;
}

py::dict imagenet(const py::object& size, const py::object& train_argument) {
  const bool train = bool_argument(train_argument, "presets.imagenet: train");
  const int side = checked_size(size, "imagenet", imagenet_crop_fraction, "the picture the centre is cut from,");
  py::dict keywords;
  keywords["size"] = square(side);
  keywords["channels"] = "RGB";
  keywords["mean"] = imagenet_mean();
  keywords["std"] = imagenet_std();
  if (train) {
    py::dict crop;
    crop["scale"] = py::make_tuple(0.08, 1.0);
    crop["ratio"] = py::make_tuple(3.0 / 4.0, 4.0 / 3.0);
    py::dict jitter;
    jitter["brightness"] = 0.4;
    jitter["contrast"] = 0.4;
    jitter["saturation"] = 0.4;
    keywords["augment"] = steps({py::make_tuple("random_resized_crop", crop), py::str("random_horizontal_flip"),
                                 py::make_tuple("color_jitter", jitter)});
  } else {
    keywords["augment"] = false;
    keywords["resize"] = "cover";
    keywords["crop_fraction"] = imagenet_crop_fraction;
  }
  keywords["shuffle"] = train;
  keywords["drop_last"] = train;
  return keywords;
}

py::dict yolo(const py::object& size, const py::object& train_argument) {
  const bool train = bool_argument(train_argument, "presets.yolo: train");
  // The mosaic's canvas is twice the output.
  const int side = checked_size(size, "yolo", 0.5, "its mosaic canvas");
  py::dict keywords;
  keywords["size"] = square(side);
  keywords["resize"] = "letterbox";
  keywords["pad_value"] = vintrel::default_pad_value;
  keywords["channels"] = "RGB";
  // mean[0] <= 1: statistics on the 0..1 scale, so the values are pixel / 255.
  keywords["mean"] = py::make_tuple(0.0, 0.0, 0.0);
  keywords["std"] = py::make_tuple(1.0, 1.0, 1.0);
  if (train) {
    py::dict mosaic;
    mosaic["p"] = 1.0;
    py::dict affine;
    affine["degrees"] = 0.0;
    affine["translate"] = 0.1;
    affine["scale"] = 0.5;
    affine["shear"] = 0.0;
    py::dict hsv;
    hsv["h"] = 0.015;
    hsv["s"] = 0.7;
    hsv["v"] = 0.4;
    keywords["augment"] = steps({py::make_tuple("mosaic", mosaic), py::make_tuple("random_affine", affine),
                                 py::make_tuple("random_hsv", hsv), py::str("random_horizontal_flip")});
  } else {
    keywords["augment"] = false;
  }
  keywords["shuffle"] = train;
  keywords["drop_last"] = train;
  return keywords;
}

const char* const imagenet_doc = R"(Loader keywords of the usual ImageNet classification recipe.

train=True: random_resized_crop with scale (0.08, 1.0) and ratio (3/4, 4/3),
random_horizontal_flip (each sample mirrored with probability 1/2),
color_jitter with brightness, contrast and saturation 0.4 (hue 0), the
window stretched to (size, size); shuffle=True, drop_last=True.
train=False: augment=False, resize="cover" with crop_fraction=0.875 (the
shorter side scaled to size / 0.875, then the centre (size, size): 256 then
224 at size 224); shuffle=False, drop_last=False.
Both: channels="RGB", mean (0.485, 0.456, 0.406) and std (0.229, 0.224,
0.225) in R, G, B order.

size: the output's side, an int from 1 whose cover picture (size / 0.875)
is a size a loader can have (up to 7168). Returns a new dict:
Loader.folders(root, batch_size=256, **presets.imagenet()).)";

const char* const yolo_doc = R"(Loader keywords of the YOLO-family detection recipe.

train=True: augment [("mosaic", {"p": 1.0}), ("random_affine", {"degrees":
0.0, "translate": 0.1, "scale": 0.5, "shear": 0.0}), ("random_hsv", {"h":
0.015, "s": 0.7, "v": 0.4}), "random_horizontal_flip"] (each sample
mirrored with probability 1/2); shuffle=True, drop_last=True. mixup is
left out, as the family's small-model recipes leave it (probability 0);
insert ("mixup", {"p": 0.1}) after random_affine to blend. The family turns
mosaic off for the last epochs: loader.set_augment(...) without it.
train=False: augment=False; shuffle=False, drop_last=False.
Both: resize="letterbox" with pad_value=114, channels="RGB", mean (0, 0, 0)
and std (1, 1, 1), so the values are pixel / 255 (statistics with
mean[0] <= 1 are on the 0..1 scale), size (size, size).

size: the output's side, an int from 1 whose mosaic canvas (twice the size)
is a size a loader can have (up to 4096); the networks of the family want a
multiple of 32. Returns a new dict:
Loader.yolo(images, labels, names, batch_size=16, **presets.yolo()).)";

}  // namespace

void register_presets(py::module_& m) {
  py::module_ presets = m.def_submodule("presets", "Loader keywords of well-known training recipes, as dicts.");
  presets.def("imagenet", &imagenet, imagenet_doc, py::arg("size") = 224, py::arg("train") = py::bool_(true));
  presets.def("yolo", &yolo, yolo_doc, py::arg("size") = 640, py::arg("train") = py::bool_(true));
  // `import vintrel.presets` finds it (the module is no package).
  py::module_::import("sys").attr("modules")["vintrel.presets"] = presets;
}
