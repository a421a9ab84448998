// fmt's compiled half, built into korl instead of loaded from its shared library: the shared
// library also brings in the shared C++ runtime, which korl links statically to start faster (each
// shared library costs the dynamic loader time at every start, and agents run korl in loops).
// Debian ships fmt's headers with the implementation in format-inl.h; this file compiles it once
// and instantiates the locale helpers the rest of fmt's headers declare but do not define.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
