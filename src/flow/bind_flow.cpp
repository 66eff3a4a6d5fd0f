#include "module/bindings.hpp"
namespace pnm::bind {
void bind_flow(nanobind::module_&) {}
}
