# What every native target of the project is built with, and the copy of
# the library that goes into the jar. The main build and the cross build of
# another architecture's copy (cmake/bundled) both include this file.

# Warnings and hardening, for our own targets.
if(NOT TARGET queltrocm_hardening)
  add_library(queltrocm_hardening INTERFACE)
  target_compile_features(queltrocm_hardening INTERFACE cxx_std_17)
  target_compile_options(queltrocm_hardening INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror
    -fstack-protector-strong -fstack-clash-protection
    $<$<AND:$<NOT:$<CONFIG:Debug>>,$<NOT:$<BOOL:${QUELTROCM_SANITIZE}>>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  target_link_options(queltrocm_hardening INTERFACE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()

# The functions whose default glibc version is newer than 2.17; the copy in
# the jar calls their oldest versions instead (src/glibc_compat.cpp).
set(QUELTROCM_WRAPPED glob stat pthread_once __libc_single_threaded)

# queltrocm_bundled_library(TARGET SOURCE_DIR dir OUTPUT file JNI_INCLUDES dir...)
#
# The copy of libqueltrocm.so for the jar: the same library, built to load
# on glibc 2.17 and later with no libstdc++ on the host. libstdc++ is linked
# in and hidden (libgcc_s stays shared: the static libgcc of GCC 12 needs
# glibc 2.35), unused sections are dropped, and the copy at OUTPUT is
# stripped (the jar's build records its CRC-32 for the loader).
function(queltrocm_bundled_library target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SOURCE_DIR;OUTPUT" "JNI_INCLUDES")
  add_library(${target} SHARED ${ARG_SOURCE_DIR}/src/rocm.cpp ${ARG_SOURCE_DIR}/src/glibc_compat.cpp)
  target_include_directories(${target} PRIVATE ${ARG_SOURCE_DIR}/include ${ARG_JNI_INCLUDES})
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  set(exports "${ARG_SOURCE_DIR}/src/exports.map")
  list(TRANSFORM QUELTROCM_WRAPPED PREPEND "-Wl,--wrap=" OUTPUT_VARIABLE wraps)
  # Before glibc 2.34, pthread_once (bound at its oldest version) lives in
  # libpthread.so.0, not libc: the copy must name it, or a program without
  # libpthread cannot load it. From 2.34 on, that file is an empty stub.
  target_link_options(${target} PRIVATE -static-libstdc++ -Wl,--exclude-libs,ALL -Wl,--gc-sections ${wraps}
    "-Wl,--version-script=${exports}" -Wl,--no-undefined
    -Wl,--push-state,--no-as-needed -l:libpthread.so.0 -Wl,--pop-state)
  target_link_libraries(${target} PRIVATE queltrocm_hardening)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME queltrocm-bundled
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON
    LINK_DEPENDS "${exports}")
  get_filename_component(directory "${ARG_OUTPUT}" DIRECTORY)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${directory}"
    COMMAND ${CMAKE_STRIP} --strip-all -o "${ARG_OUTPUT}" $<TARGET_FILE:${target}>
    BYPRODUCTS "${ARG_OUTPUT}"
    VERBATIM)
endfunction()
