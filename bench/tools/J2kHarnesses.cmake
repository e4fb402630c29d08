# The JPEG 2000 codec's command-line harnesses, built by Release builds with
# tests or benchmarks (bench/j2k-decode and bench/j2k-encode use them).
# The decode harness: a raw code-stream through the stripe decompressor to
# memory, PGX, PNM or raw.
add_executable(nv_j2k_decode ${CMAKE_CURRENT_LIST_DIR}/J2kDecode.cpp)
target_link_libraries(nv_j2k_decode PRIVATE orr_codec)
# The encode harness: PGM/PPM/PGX with the codec's attribute strings to a
# raw code-stream, JP2 or JPX.
add_executable(nv_j2k_encode ${CMAKE_CURRENT_LIST_DIR}/J2kEncode.cpp)
target_link_libraries(nv_j2k_encode PRIVATE orr_codec)
