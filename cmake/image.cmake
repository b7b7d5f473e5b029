# The image: generated build facts, the freestanding objects, the static-PIE
# link with its checks, and the image file (build/boot.efi).

set(PAYLOAD_DIR "${CMAKE_BINARY_DIR}/payload")
file(MAKE_DIRECTORY "${PAYLOAD_DIR}")
set(PAYLOAD_BIN "${PAYLOAD_DIR}/payload.bin")
set(PAYLOAD_FACTS "${PAYLOAD_DIR}/payload_facts.txt")
set(KERNEL_CONSTANTS_H "${GENERATED_DIR}/kernel_constants.h")
set(ZSTD_CONSTANTS_H "${GENERATED_DIR}/zstd_constants.h")
set(VERSION_TEXT_H "${GENERATED_DIR}/version_text.h")

add_custom_command(
  OUTPUT "${PAYLOAD_BIN}" "${PAYLOAD_FACTS}" "${KERNEL_CONSTANTS_H}"
  COMMAND payload_tool "${CARRIED_KERNEL}" --payload "${PAYLOAD_BIN}"
          --header "${KERNEL_CONSTANTS_H}" --facts "${PAYLOAD_FACTS}"
  DEPENDS payload_tool ${CARRIED_KERNEL_DEPENDS}
  COMMENT "Packing the kernel ${CARRIED_KERNEL}"
  VERBATIM)

add_custom_command(
  OUTPUT "${ZSTD_CONSTANTS_H}"
  COMMAND zstd_facts "${ZSTD_CONSTANTS_H}"
  DEPENDS zstd_facts
  COMMENT "Reading the zstd build facts"
  VERBATIM)

# The build version text that loaders find through version_text_offset.
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpfullversion OUTPUT_VARIABLE _gcc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(BUILD_VERSION_TEXT "${PROJECT_NAME} ${PROJECT_VERSION} (GCC ${_gcc_version})")
configure_file("${CMAKE_SOURCE_DIR}/boot/image/version_text.h.in" "${VERSION_TEXT_H}" @ONLY)

add_custom_target(generated_constants DEPENDS "${KERNEL_CONSTANTS_H}" "${ZSTD_CONSTANTS_H}" "${PAYLOAD_BIN}")

# Freestanding objects of the image.
get_property(_image_sources GLOBAL PROPERTY BOOT_IMAGE_SOURCES)
get_property(_noloop GLOBAL PROPERTY BOOT_NO_LOOP_PATTERN_SOURCES)
add_library(image_objects OBJECT
  ${_image_sources}
  "${CMAKE_SOURCE_DIR}/boot/unpack/zstd_unit.c"
  "${CMAKE_SOURCE_DIR}/boot/image/payload.S")
boot_image_target_flags(image_objects)
target_include_directories(image_objects PRIVATE "${ZSTD_SOURCE_DIR}/lib" "${ZSTD_SOURCE_DIR}/lib/common")
set_source_files_properties("${CMAKE_SOURCE_DIR}/boot/image/payload.S" TARGET_DIRECTORY image_objects
  PROPERTIES INCLUDE_DIRECTORIES "${PAYLOAD_DIR}" OBJECT_DEPENDS "${PAYLOAD_BIN}")
if(_noloop)
  set_source_files_properties(${_noloop} TARGET_DIRECTORY image_objects PROPERTIES
    COMPILE_OPTIONS "-fno-tree-loop-distribute-patterns")
endif()
add_dependencies(image_objects generated_constants)

set(IMAGE_LINKER_SCRIPT "${CMAKE_SOURCE_DIR}/boot/image/image.ld")
set(IMAGE_LINK_OPTIONS
  -nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-T,${IMAGE_LINKER_SCRIPT}
  -Wl,--gc-sections -Wl,-z,noexecstack -Wl,--build-id=none -Wl,-z,max-page-size=0x1000
  -Wl,-z,norelro -Wl,--no-undefined -Wl,--no-warn-rwx-segments)

# pm_image.elf: the linked protected-mode image; the linker script's checks
# fail the link when the image breaks a rule of the format.
add_executable(pm_image $<TARGET_OBJECTS:image_objects>)
set_target_properties(pm_image PROPERTIES OUTPUT_NAME pm_image.elf LINKER_LANGUAGE CXX
  LINK_DEPENDS "${IMAGE_LINKER_SCRIPT}")
target_link_options(pm_image PRIVATE ${IMAGE_LINK_OPTIONS})

set(BOOT_IMAGE_FILE "${CMAKE_BINARY_DIR}/boot.efi")
add_custom_command(
  OUTPUT "${BOOT_IMAGE_FILE}"
  COMMAND image_assembler --image "$<TARGET_FILE:pm_image>" --facts "${PAYLOAD_FACTS}"
          --version-text "${BUILD_VERSION_TEXT}" --output "${BOOT_IMAGE_FILE}"
  DEPENDS image_assembler pm_image "${PAYLOAD_FACTS}"
  COMMENT "Assembling boot.efi"
  VERBATIM)
add_custom_target(boot_image ALL DEPENDS "${BOOT_IMAGE_FILE}")
