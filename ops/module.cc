// The Python module: one function that hands the framework the addresses of
// the handler entries, to be registered with XLA as CUDA custom-call targets.
#include <pybind11/pybind11.h>

#include "ops/handlers.h"

namespace py = pybind11;

namespace {

py::dict Registrations() {
  py::dict registrations;
  int count = 0;
  const qor_ops::Registration* entries = qor_ops::Registrations(&count);
  for (int n = 0; n < count; ++n) {
    registrations[py::str(entries[n].name)] =
        py::capsule(reinterpret_cast<const void*>(entries[n].entry),
                    static_cast<const char*>(nullptr), static_cast<PyCapsule_Destructor>(nullptr));
  }
  return registrations;
}

}  // namespace

PYBIND11_MODULE(qor_ops, module, py::multiple_interpreters::not_supported()) {
  module.doc() = "Custom XLA ops";
  module.def("get_registrations", &Registrations);
}
