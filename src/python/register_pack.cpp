// vintrel.pack, and the command `python -m vintrel.pack`.
//
// The module is one extension module, no package, so `-m vintrel.pack` has
// no file to run: the module says it has submodules (an empty __path__) and
// a finder on sys.meta_path gives the command's code as the module
// "vintrel.pack". Run with -m, the code is the command; imported, it puts
// the function back where `import vintrel.pack` would have put a module,
// so vintrel.pack stays the function whichever way it was reached.

#include <pybind11/eval.h>

#include "bindings.h"
#include "pack_object.h"
#include "pipeline/shard_pack.h"

namespace py = pybind11;

namespace {

// Becomes the help text of vintrel.pack. The defaults it names (shard size 256 MB, quality 95, one
// thread per CPU) are those the command and pack_options use, so a change to one must be made in
// all of them.
const char* const pack_doc = R"(Packs the dataset of a Loader into tar shards and a manifest.

source: a vintrel.Loader (any constructor); its dataset is packed in entry
order, not its augmentation or order of batches. out_dir: a local folder,
made when missing; a non-empty one is refused unless overwrite=True, which
replaces a previous pack's files (shard-*.tar, shard-*.idx, manifest.json)
and leaves the rest. Shards close before shard_bytes (256 MB by default).
Image bytes are copied unchanged (JPEG, PNG, WebP; other formats as PNG);
max_side shrinks larger pictures, boxes scaled, a JPEG re-encoded at
quality (95 by default). Bad samples are left out and listed. threads
(None: one a CPU) decode and check samples. progress: a bar (tqdm when
installed) and a summary on sys.stderr. Returns {"samples", "shards",
"bytes", "reencoded", "manifest", "left_out"}. Loader.shards(manifest)
reads the result; an unshuffled epoch without augmentation gives the
source's batches. Also the command `python -m vintrel.pack --help`.)";

// The command `python -m vintrel.pack`.
const char* const pack_command = R"PY(
"""python -m vintrel.pack OUT_DIR --folders ROOT | --voc ... | --coco ... | --yolo ... | --shards ..."""
import argparse
import sys

import vintrel


def _parser():
    p = argparse.ArgumentParser(
        prog="python -m vintrel.pack",
        description="Packs a dataset into tar shards (WebDataset layout) and a manifest that "
                    "vintrel.Loader.shards reads.")
    p.add_argument("out_dir", help="the folder the shards and manifest.json go to")
    source = p.add_mutually_exclusive_group(required=True)
    source.add_argument("--folders", metavar="ROOT", help="one folder of images per class")
    source.add_argument("--voc", nargs=4, metavar=("LIST", "CLASSES", "IMAGE_DIR", "LABEL_DIR"),
                        help="a list file, a class-name file and the image and annotation folders")
    source.add_argument("--coco", nargs=2, metavar=("IMAGE_DIR", "ANNOTATIONS"), help="a COCO annotation file")
    source.add_argument("--yolo", nargs=3, metavar=("IMAGE_DIR", "LABEL_DIR", "NAMES"), help="YOLO text labels")
    source.add_argument("--shards", nargs="+", metavar="SOURCE", help="a manifest, or shards (re-packing)")
    p.add_argument("--label-type", choices=("detection", "classification"),
                   help="--voc: the list's kind; --shards: the manifest's, or detection without one")
    p.add_argument("--image-type", default=".jpg", help="--voc: the images' file ending (.jpg)")
    p.add_argument("--shard-bytes", type=int, default=256 << 20, help="the size a shard stays below")
    p.add_argument("--max-side", type=int, help="shrink pictures whose longer side is larger")
    p.add_argument("--quality", type=int, help="JPEG quality of shrunk JPEGs (95)")
    p.add_argument("--threads", type=int, help="threads that decode and check samples (one a CPU)")
    p.add_argument("--overwrite", action="store_true", help="replace a previous pack in OUT_DIR")
    p.add_argument("--quiet", action="store_true", help="no progress and no summary")
    return p


def _source(a):
    label_type = {"detection": vintrel.DETECTION, "classification": vintrel.CLASSIFICATION}.get(a.label_type)
    plain = dict(augment=False, shuffle=False, batch_size=1, size=(1, 1))
    if a.folders:
        return vintrel.Loader.folders(a.folders, **plain)
    if a.voc:
        return vintrel.Loader(*a.voc, label_type=label_type or vintrel.DETECTION, image_type=a.image_type, **plain)
    if a.coco:
        return vintrel.Loader.coco(*a.coco, **plain)
    if a.yolo:
        return vintrel.Loader.yolo(*a.yolo, **plain)
    given = {} if label_type is None else {"label_type": label_type}
    return vintrel.Loader.shards(a.shards[0] if len(a.shards) == 1 else a.shards, **given, **plain)


def main(argv=None):
    a = _parser().parse_args(argv)
    try:
        with _source(a) as source:
            vintrel.pack(source, a.out_dir, shard_bytes=a.shard_bytes, max_side=a.max_side, quality=a.quality,
                         threads=a.threads, overwrite=a.overwrite, progress=not a.quiet)
    except (ValueError, TypeError, OSError, vintrel.DataError) as error:
        print(f"python -m vintrel.pack: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
else:
    # Imported, not run: vintrel.pack stays the function.
    sys.modules[__name__] = vintrel.pack
)PY";

// Finds "vintrel.pack" in the module: the command's code above.
const char* const pack_finder = R"PY(
import importlib.abc
import importlib.machinery
import sys


class _PackCommandFinder(importlib.abc.MetaPathFinder, importlib.abc.InspectLoader):
    """Finds vintrel.pack, the command `python -m vintrel.pack`, inside the extension module."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname != "vintrel.pack":
            return None
        return importlib.machinery.ModuleSpec(fullname, self, origin="vintrel")

    def get_source(self, fullname):
        return _PACK_COMMAND

    def is_package(self, fullname):
        return False


if not any(type(finder).__name__ == "_PackCommandFinder" for finder in sys.meta_path):
    sys.meta_path.append(_PackCommandFinder())
)PY";

}  // namespace

// Registers the pack function, then makes `-m vintrel.pack` work. Importing the submodule first
// imports vintrel, which runs this function. The __path__ set below makes the import system treat
// vintrel as a package and consult sys.meta_path. The finder appended there then supplies
// pack_command as the submodule's source.
void register_pack(py::module_& m) {
  // Everything after out_dir is keyword-only. max_side, quality and threads default to None so
  // that pack chooses its own values. shard_bytes comes from pack_options, so the signature shows
  // the packer's real default.
  m.def("pack", &pack, pack_doc, py::arg("source"), py::arg("out_dir"), py::kw_only(),
        py::arg("shard_bytes") = vintrel::pack_options().shard_bytes, py::arg("max_side") = py::none(),
        py::arg("quality") = py::none(), py::arg("threads") = py::none(), py::arg("overwrite") = false,
        py::arg("progress") = true);
  // `python -m vintrel.pack` looks for a submodule: see the top of this file.
  m.attr("__path__") = py::list();
  // A separate globals dict keeps the finder's imports and class out of the module namespace. The
  // finder's methods read _PACK_COMMAND from this same dict at import time.
  py::dict scope;
  // The executed code uses builtins such as any and type through these globals.
  scope["__builtins__"] = py::module_::import("builtins");
  // get_source hands back this text, and InspectLoader compiles and runs it as the module. Under
  // -m its __name__ is "__main__", so main runs and its return code becomes the exit status. When
  // it is imported instead, it replaces its sys.modules entry with the pack function.
  scope["_PACK_COMMAND"] = py::str(pack_command);
  // Each exec creates a new finder class, so the guard in the finder code matches by class name.
  // If this runs a second time, it does not append another finder.
  py::exec(pack_finder, scope);
}
