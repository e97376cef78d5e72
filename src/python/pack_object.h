#pragma once

#include <pybind11/pybind11.h>

// vintrel.pack(source, out_dir, *, shard_bytes, max_side, quality, threads,
// overwrite, progress): packs the dataset of the Loader `source` (not its
// augmentation) into tar shards and a manifest in out_dir
// (pipeline/shard_pack.h), waiting without the GIL and interruptible
// (Ctrl-C stops the pack after its chunk, leaving no manifest). With
// progress, a tqdm bar (plain lines on sys.stderr without tqdm) and a
// summary on sys.stderr. Returns {"samples", "shards", "bytes",
// "reencoded", "manifest", "left_out": [(name, problem), ...]}. TypeError
// for a source that is no Loader or an argument of the wrong type,
// ValueError for a closed Loader and for values the packer refuses.
pybind11::dict pack(const pybind11::object& source, const pybind11::object& out_dir,
                    const pybind11::object& shard_bytes, const pybind11::object& max_side,
                    const pybind11::object& quality, const pybind11::object& threads,
                    const pybind11::object& overwrite, const pybind11::object& progress);
