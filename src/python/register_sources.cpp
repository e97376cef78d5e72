// vintrel._read_url and vintrel._url_info: internal hooks that read byte
// sources (local, http(s), s3, cached) from Python, for the tests of the
// remote sources. Not part of the public interface: the shard datasets
// open their URLs themselves.

#include <atomic>
#include <future>
#include <thread>

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "keyword_conversion.h"
#include "source/byte_source.h"
#include "source_options_conversion.h"
#include "waiting.h"

namespace py = pybind11;

namespace {

// Runs `work` on a thread of its own while this one waits without the GIL
// and lets Ctrl-C through: an interrupt sets `stop` (the sources' stop
// hook), waits for the work to end and raises.
void run_stoppable(const std::function<void()>& work, std::atomic<bool>& stop) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  try {
    wait_without_gil([&] { return finished.wait_for(wait_slice) == std::future_status::ready; });
  } catch (...) {
    stop.store(true);
    call_without_gil([&] { worker.join(); });
    throw;
  }
  worker.join();
  finished.get();
}

vintrel::source_options options_of(const py::kwargs& kwargs, const std::shared_ptr<std::atomic<bool>>& stop) {
  py::dict keywords(kwargs);
  vintrel::source_options options = source_options_from_keywords(keywords);
  refuse_unknown_keywords(keywords);
  options.stop = [stop] { return stop->load(); };
  return options;
}

py::bytes read_url(const py::object& url_object, long long offset, const py::object& length_object,
                   const py::kwargs& kwargs) {
  const std::string url = path_argument(url_object, "url");
  if (offset < 0) throw std::invalid_argument("offset must be 0 or more, not " + std::to_string(offset));
  const long long length = length_object.is_none() ? -1 : length_object.cast<long long>();
  if (!length_object.is_none() && length < 0) {
    throw std::invalid_argument("length must be None or 0 or more, not " + std::to_string(length));
  }
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  const vintrel::source_options options = options_of(kwargs, stop);
  std::string out;
  run_stoppable(
      [&] {
        const auto source = vintrel::open_byte_source(url, options);
        const std::uint64_t start = static_cast<std::uint64_t>(offset);
        const std::uint64_t count =
            length >= 0 ? static_cast<std::uint64_t>(length) : source->size() - std::min(start, source->size());
        source->read(start, static_cast<std::size_t>(count), out);
      },
      *stop);
  return py::bytes(out);
}

py::dict url_info(const py::object& url_object, const py::kwargs& kwargs) {
  const std::string url = path_argument(url_object, "url");
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  const vintrel::source_options options = options_of(kwargs, stop);
  std::uint64_t size = 0;
  std::string version;
  run_stoppable(
      [&] {
        const auto source = vintrel::open_byte_source(url, options);
        size = source->size();
        version = source->version();
      },
      *stop);
  py::dict info;
  info["size"] = size;
  info["version"] = version;
  return info;
}

}  // namespace

void register_sources(py::module_& m) {
  m.def("_read_url", &read_url, py::arg("url"), py::arg("offset") = 0, py::arg("length") = py::none(), py::pos_only(),
        "Internal, for tests: the bytes [offset, offset + length) of the object `url` names (to its end when "
        "length is None), read through the byte sources with the remote options given as keywords "
        "(docs/remote-data.md).");
  m.def("_url_info", &url_info, py::arg("url"), py::pos_only(),
        "Internal, for tests: {'size': ..., 'version': ...} of the object `url` names.");
}
