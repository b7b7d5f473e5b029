# Sources of the boot program are compiled twice: freestanding for the image
# and as an ordinary library for the host tests. Each subsystem directory names
# its sources with boot_add_sources().
#
#   boot_add_sources(BOTH a.cpp b.cpp IMAGE entry.S HOST host_only.cpp
#                    NO_LOOP_PATTERNS string.cpp)
#
# NO_LOOP_PATTERNS marks files that implement the memory routines themselves:
# the compiler must not turn their loops back into calls to them.

set(IMAGE_COMMON_FLAGS
  -ffreestanding -fno-asynchronous-unwind-tables -nostdlib -fpie -fvisibility=hidden
  -fno-stack-protector -mno-red-zone -mgeneral-regs-only -ffunction-sections -fdata-sections
  -fno-common -fno-plt -fcf-protection=none -O2)
set(IMAGE_CXX_ONLY_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

set(HOST_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

function(boot_add_sources)
  cmake_parse_arguments(B "" "" "BOTH;IMAGE;HOST;NO_LOOP_PATTERNS" ${ARGN})
  foreach(kind BOTH IMAGE HOST NO_LOOP_PATTERNS)
    set(abs_${kind})
    foreach(f IN LISTS B_${kind})
      get_filename_component(a "${f}" ABSOLUTE)
      list(APPEND abs_${kind} "${a}")
    endforeach()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_SOURCES ${abs_BOTH} ${abs_IMAGE} ${abs_NO_LOOP_PATTERNS})
  set_property(GLOBAL APPEND PROPERTY BOOT_HOST_SOURCES ${abs_BOTH} ${abs_HOST} ${abs_NO_LOOP_PATTERNS})
  set_property(GLOBAL APPEND PROPERTY BOOT_NO_LOOP_PATTERN_SOURCES ${abs_NO_LOOP_PATTERNS})
endfunction()

# Flags for a target whose objects go into the image.
function(boot_image_target_flags target)
  target_compile_options(${target} PRIVATE
    ${IMAGE_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${IMAGE_CXX_ONLY_FLAGS}>)
  target_compile_definitions(${target} PRIVATE BOOT_IMAGE=1)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}" "${GENERATED_DIR}")
endfunction()

# Sanitised host build of the same sources, with the fake machine.
function(boot_define_host_library)
  get_property(srcs GLOBAL PROPERTY BOOT_HOST_SOURCES)
  get_property(noloop GLOBAL PROPERTY BOOT_NO_LOOP_PATTERN_SOURCES)
  file(GLOB fake_srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/fakes/*.cpp")
  add_library(boot_host STATIC ${srcs} ${fake_srcs})
  target_compile_options(boot_host PUBLIC ${HOST_SANITIZE_FLAGS})
  target_link_options(boot_host PUBLIC ${HOST_SANITIZE_FLAGS})
  target_compile_definitions(boot_host PUBLIC BOOT_HOST=1)
  target_include_directories(boot_host PUBLIC "${CMAKE_SOURCE_DIR}" "${GENERATED_DIR}" "${ZSTD_INCLUDE_DIR}")
  target_link_libraries(boot_host PUBLIC "${ZSTD_STATIC_LIB}")
  if(noloop)
    set_source_files_properties(${noloop} TARGET_DIRECTORY boot_host PROPERTIES
      COMPILE_OPTIONS "-fno-tree-loop-distribute-patterns")
  endif()
  add_dependencies(boot_host generated_constants)
endfunction()
