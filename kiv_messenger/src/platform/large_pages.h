#pragma once
// Fresh memory that is about to be filled whole costs one fault per small page on its first
// touch; a large page takes 512 of them at once.
#include <cstddef>

namespace kiv::messenger {

// Asks the system to back the whole large pages (2 MiB) inside [begin, begin + bytes) with
// large pages when they are first touched. Only a hint, for memory the caller owns and will
// fill: a partly filled large page is resident whole. Does nothing where the system has none.
void adviseLargePages(void* begin, std::size_t bytes);

}  // namespace kiv::messenger
