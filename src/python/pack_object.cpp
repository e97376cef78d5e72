// vintrel.pack: a Loader's dataset packed into shards, with a progress bar
// (tqdm when it is installed, plain lines otherwise) and a summary.

#include "pack_object.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/errors.h"
#include "keyword_conversion.h"
#include "loader_object.h"
#include "names.h"
#include "pipeline/shard_pack.h"
#include "waiting.h"

namespace py = pybind11;

namespace {

// How often the plain progress lines come.
constexpr std::chrono::seconds plain_progress_every{5};
// The left-out samples the summary names one by one.
constexpr std::size_t summary_lines = 20;

// Decimal megabytes with one decimal place: 2,500,000 bytes gives "2.5 MB"; 32 characters hold the
// text for any 64-bit count.
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Goes through name_to_python so that path bytes which are not UTF-8 print instead of raising.
void say(const std::string& line) {
  py::print(name_to_python(line), py::arg("file") = py::module_::import("sys").attr("stderr"));
}

// The progress a pack shows: a tqdm bar when tqdm can be imported, else a
// line every few seconds.
class pack_display {
 public:
  // With shown false no bar is made and show() does nothing. A missing tqdm (ImportError) leaves
  // bar_ None, so plain lines are used; any other Python error from the import propagates.
  pack_display(bool shown, std::uint64_t total) : shown_(shown), total_(total) {
    if (!shown_) return;
    try {
      bar_ = py::module_::import("tqdm").attr("tqdm")(py::arg("total") = total, py::arg("unit") = "sample",
                                                       py::arg("desc") = "vintrel.pack");
    } catch (const py::error_already_set& error) {
      if (!error.matches(PyExc_ImportError)) throw;
    }
  }
  // The destructor closes the bar on every way out of pack, exceptions included; an error from
  // close is swallowed because a destructor must not throw.
  ~pack_display() {
    if (!bar_.is_none()) {
      try {
        bar_.attr("close")();
      } catch (const py::error_already_set&) {
        // A bar that cannot close leaves a line unfinished, nothing more.
      }
    }
  }
  pack_display(const pack_display&) = delete;
  pack_display& operator=(const pack_display&) = delete;

  void show(const vintrel::pack_progress& progress) {
    if (!shown_) return;
    if (!bar_.is_none()) {
      // tqdm's update takes an increment, so the difference from the last shown count is passed:
      // done reaching 120 and then 300 gives updates of 120 and then 180.
      bar_.attr("update")(progress.done - shown_done_);
      shown_done_ = progress.done;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Plain lines come at most every five seconds, but once done reaches the total the line prints
    // regardless, so the last count is always shown.
    if (now - last_line_ < plain_progress_every && progress.done < total_) return;
    last_line_ = now;
    say("vintrel.pack: " + std::to_string(progress.done) + " of " + std::to_string(total_) + " samples, " +
        std::to_string(progress.shards) + " shard(s), " + megabytes(progress.bytes));
  }

 private:
  const bool shown_;
  const std::uint64_t total_;
  py::object bar_ = py::none();
  std::uint64_t shown_done_ = 0;
  // Starting at construction means the first plain line waits five seconds unless the pack
  // finishes sooner.
  std::chrono::steady_clock::time_point last_line_ = std::chrono::steady_clock::now();
};

void print_summary(const vintrel::pack_summary& s, const std::string& out_dir) {
  say("vintrel.pack: " + std::to_string(s.samples) + " samples in " + std::to_string(s.shards.size()) +
      " shard(s), " + megabytes(s.bytes) + ", in " + vintrel::printable(out_dir) + " (manifest " +
      vintrel::printable(s.manifest) + ")" + (s.reencoded > 0 ? "; " + std::to_string(s.reencoded) + " re-encoded" : ""));
  if (s.left_out.empty()) return;
  say("vintrel.pack: " + std::to_string(s.left_out.size()) + " bad sample(s) left out:");
  // At most summary_lines entries are named: with 23 left out, 20 are listed and the line below
  // adds "... and 3 more".
  for (std::size_t k = 0; k < std::min(s.left_out.size(), summary_lines); ++k) {
    say("  " + vintrel::printable(s.left_out[k].first) + ": " + s.left_out[k].second);
  }
  if (s.left_out.size() > summary_lines) {
    say("  ... and " + std::to_string(s.left_out.size() - summary_lines) + " more (the manifest lists them all)");
  }
}

// The figures print_summary shows, returned to Python with every name and problem decoded as
// os.fsdecode does.
py::dict summary_dict(const vintrel::pack_summary& s) {
  py::dict out;
  out["samples"] = s.samples;
  out["shards"] = names_to_python(s.shards);
  out["bytes"] = s.bytes;
  out["reencoded"] = s.reencoded;
  out["manifest"] = name_to_python(s.manifest);
  py::list left_out;
  for (const auto& [name, problem] : s.left_out) left_out.append(py::make_tuple(name_to_python(name), name_to_python(problem)));
  out["left_out"] = left_out;
  return out;
}

// None becomes 0; pack applies its lower-bound checks only to a value that was actually given.
int optional_int(const py::object& value, const char* what) {
  return value.is_none() ? 0 : small_int_argument(value, what);
}

}  // namespace

py::dict pack(const py::object& source, const py::object& out_dir, const py::object& shard_bytes,
              const py::object& max_side, const py::object& quality, const py::object& threads,
              const py::object& overwrite, const py::object& progress) {
  if (!py::isinstance<python_loader>(source)) type_error("source", "a vintrel.Loader", source);
  python_loader& loader = source.cast<python_loader&>();
  if (loader.engine_->closed()) throw py::value_error("source is a closed Loader");
  vintrel::pack_options options;
  options.out_dir = path_argument(out_dir, "out_dir");
  const long long bytes = int_argument(shard_bytes, "shard_bytes");
  // Negative values are refused before the cast to unsigned, where they would wrap to huge sizes.
  if (bytes < 0) throw py::value_error("shard_bytes must be at least 4096, got " + std::to_string(bytes));
  options.shard_bytes = static_cast<std::uint64_t>(bytes);
  options.max_side = optional_int(max_side, "max_side");
  if (!max_side.is_none() && options.max_side < 1) {
    throw py::value_error("max_side must be None or at least 1, got " + std::to_string(options.max_side));
  }
  options.quality = optional_int(quality, "quality");
  if (!quality.is_none() && options.quality < 1) {
    throw py::value_error("quality must be None or from 1 to 100, got " + std::to_string(options.quality));
  }
  // hardware_concurrency may report 0, hence at least one thread by default.
  options.threads = threads.is_none() ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))
                                      : small_int_argument(threads, "threads");
  options.overwrite = bool_argument(overwrite, "overwrite");
  const bool shown = bool_argument(progress, "progress");
  // The Loader's dataset (as its batches read it: boxes clipped to the
  // picture), kept alive by its engine for as long as the pack runs.
  const std::shared_ptr<const vintrel::dataset> data(loader.engine_, &loader.engine_->data());
  auto packer = run_without_gil([&] { return std::make_unique<vintrel::shard_packer>(data, options); });
  {
    // Scoped so that the bar is closed before the summary lines print.
    pack_display display(shown, data->size());
    try {
      // The packer is polled in wait_slice steps without the GIL; between steps the GIL is taken
      // back to update the display, which is also where Ctrl-C can surface.
      wait_without_gil([&] { return packer->wait_for(wait_slice); }, [&] { display.show(packer->progress()); });
    } catch (...) {
      // Ctrl-C, or a failure: the pack stops after its chunk and its thread
      // is joined without the GIL.
      run_without_gil([&] { packer.reset(); });
      throw;
    }
    // One more show() after the wait, so the display ends on the final count.
    display.show(packer->progress());
  }
  const vintrel::pack_summary summary = packer->summary();
  // Destruction joins the packer's thread, so it runs without the GIL, and only after the summary
  // was read.
  run_without_gil([&] { packer.reset(); });
  if (shown) print_summary(summary, options.out_dir);
  return summary_dict(summary);
}
