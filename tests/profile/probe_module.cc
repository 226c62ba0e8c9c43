// Python module `qor_profile_probe`: launches the kernels of probe_kernels.h
// on NumPy arrays, for the tests of the memory-traffic profile.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "tests/profile/probe_kernels.h"

namespace py = pybind11;

namespace {

// Searches the patterns linearly by exact name and returns a reference into the list. An unknown
// name raises a Python ValueError.
const qor::profile_probe::Pattern& find(const std::string& name) {
  for (const auto& p : qor::profile_probe::patterns()) {
    if (name == p.name) return p;
  }
  throw py::value_error("unknown pattern '" + name + "'");
}

// Validates layout, sizes and alignment before launching. The kernel receives only raw pointers,
// so these checks are all that stand between it and the arrays.
void run(const std::string& name, const py::array& src, py::array& dst) {
  const auto& p = find(name);
  // C-contiguity is required because the kernel reads and writes from the start pointers as flat
  // bytes.
  if (!(src.flags() & py::array::c_style) || !(dst.flags() & py::array::c_style) ||
      !dst.writeable()) {
    throw py::value_error("src and dst must be C-contiguous, dst writable");
  }
  // Arrays larger than the pattern needs are accepted. Bytes past dst_bytes are left untouched.
  if (static_cast<std::size_t>(src.nbytes()) < p.src_bytes ||
      static_cast<std::size_t>(dst.nbytes()) < p.dst_bytes) {
    throw py::value_error("arrays too small for pattern '" + name + "'");
  }
  // Only src is checked for 16-byte alignment, as Pattern requires. dst has no alignment check.
  if (reinterpret_cast<std::uintptr_t>(src.data()) % 16 != 0) {
    throw py::value_error("src must be 16-byte aligned");
  }
  // The name is looked up before the arrays are checked, so an unknown pattern is reported first.
  p.launch(src.data(), dst.mutable_data());
}

}  // namespace

PYBIND11_MODULE(qor_profile_probe, m) {
  m.doc() = "Kernels of known memory access patterns, for the memory-traffic profile's tests.";
  m.def(
      "patterns",
      [] {
        py::dict d;
        for (const auto& p : qor::profile_probe::patterns()) {
          // Maps each pattern name to a tuple of the byte counts it reads and writes, which the
          // tests use to size their arrays.
          d[p.name] = py::make_tuple(p.src_bytes, p.dst_bytes);
        }
        return d;
      },
      "Pattern name -> (bytes read from src, bytes written to dst).");
  m.def("run", &run, py::arg("pattern"), py::arg("src"), py::arg("dst"),
        "Launches the pattern's kernel on src and dst.");
}
