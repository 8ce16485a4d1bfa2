// The toolkit loads this module by its file name and then asks its registry
// again; the reader/writer is already there, because loading the module
// loaded the library and ran its registration. Nothing else happens here.
#include <yarlo/multiresolution/Cluster>

namespace {

// A use of one of the library's symbols, so that no linker treats the
// library as unneeded. Nothing reads it: "used" keeps the compiler from
// dropping it, and the reference with it.
[[maybe_unused]] __attribute__((used)) const volatile auto g_libraryAnchor = &yarlo::multiresolution::Cluster::dirty;

} // namespace
