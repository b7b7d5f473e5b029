# The image: generated build facts, the freestanding objects, the static-PIE
# link with its checks, and the image file.
#
#   add_boot_image(NAME target KERNEL elf OUTPUT file
#                  [KERNEL_DEPENDS targets-or-files...]
#                  [PAYLOAD_DIR dir] [CONSTANTS_DIR dir]
#                  [OBJECTS_TARGET name] [LINK_TARGET name])
#
# builds the image file for one kernel: its payload (PAYLOAD_DIR/payload.bin,
# its facts in PAYLOAD_DIR/payload_facts.txt), the kernel's constants
# (CONSTANTS_DIR/kernel_constants.h), the objects compiled against them, the
# link and the file. The defaults put everything under images/<target>/. The
# main image (build/boot.efi, target boot_image) carries KERNEL_ELF.

set(ZSTD_CONSTANTS_H "${GENERATED_DIR}/zstd_constants.h")
set(VERSION_TEXT_H "${GENERATED_DIR}/version_text.h")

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

set(IMAGE_LINKER_SCRIPT "${CMAKE_SOURCE_DIR}/boot/image/image.ld")
set(IMAGE_LINK_OPTIONS
  -nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-T,${IMAGE_LINKER_SCRIPT}
  -Wl,--gc-sections -Wl,-z,noexecstack -Wl,--build-id=none -Wl,-z,max-page-size=0x1000
  -Wl,-z,norelro -Wl,--no-undefined -Wl,--no-warn-rwx-segments)

function(add_boot_image)
  cmake_parse_arguments(I "" "NAME;KERNEL;OUTPUT;PAYLOAD_DIR;CONSTANTS_DIR;OBJECTS_TARGET;LINK_TARGET"
                        "KERNEL_DEPENDS" ${ARGN})
  set(dir "${CMAKE_BINARY_DIR}/images/${I_NAME}")
  if(NOT I_PAYLOAD_DIR)
    set(I_PAYLOAD_DIR "${dir}")
  endif()
  if(NOT I_CONSTANTS_DIR)
    set(I_CONSTANTS_DIR "${dir}/generated")
  endif()
  if(NOT I_OBJECTS_TARGET)
    set(I_OBJECTS_TARGET ${I_NAME}_objects)
  endif()
  if(NOT I_LINK_TARGET)
    set(I_LINK_TARGET ${I_NAME}_pm)
  endif()
  file(MAKE_DIRECTORY "${I_PAYLOAD_DIR}" "${I_CONSTANTS_DIR}")
  set(payload "${I_PAYLOAD_DIR}/payload.bin")
  set(facts "${I_PAYLOAD_DIR}/payload_facts.txt")
  set(constants "${I_CONSTANTS_DIR}/kernel_constants.h")

  add_custom_command(
    OUTPUT "${payload}" "${facts}" "${constants}"
    COMMAND payload_tool "${I_KERNEL}" --payload "${payload}" --header "${constants}" --facts "${facts}"
    DEPENDS payload_tool ${I_KERNEL_DEPENDS}
    COMMENT "Packing the kernel ${I_KERNEL}"
    VERBATIM)
  add_custom_target(${I_NAME}_constants DEPENDS "${constants}" "${ZSTD_CONSTANTS_H}" "${payload}")

  # Freestanding objects, compiled against this kernel's constants.
  get_property(sources GLOBAL PROPERTY BOOT_IMAGE_SOURCES)
  get_property(noloop GLOBAL PROPERTY BOOT_NO_LOOP_PATTERN_SOURCES)
  set(payload_source "${CMAKE_SOURCE_DIR}/boot/image/payload.S")
  add_library(${I_OBJECTS_TARGET} OBJECT ${sources} "${CMAKE_SOURCE_DIR}/boot/unpack/zstd_unit.c" "${payload_source}")
  target_include_directories(${I_OBJECTS_TARGET} BEFORE PRIVATE "${I_CONSTANTS_DIR}")
  boot_image_target_flags(${I_OBJECTS_TARGET})
  target_include_directories(${I_OBJECTS_TARGET} PRIVATE "${ZSTD_SOURCE_DIR}/lib" "${ZSTD_SOURCE_DIR}/lib/common")
  set_source_files_properties("${payload_source}" TARGET_DIRECTORY ${I_OBJECTS_TARGET}
    PROPERTIES INCLUDE_DIRECTORIES "${I_PAYLOAD_DIR}" OBJECT_DEPENDS "${payload}")
  if(noloop)
    set_source_files_properties(${noloop} TARGET_DIRECTORY ${I_OBJECTS_TARGET} PROPERTIES
      COMPILE_OPTIONS "-fno-tree-loop-distribute-patterns")
  endif()
  add_dependencies(${I_OBJECTS_TARGET} ${I_NAME}_constants)

  # The linked protected-mode image; the linker script's checks fail the link
  # when the image breaks a rule of the format.
  add_executable(${I_LINK_TARGET} $<TARGET_OBJECTS:${I_OBJECTS_TARGET}>)
  set_target_properties(${I_LINK_TARGET} PROPERTIES OUTPUT_NAME ${I_LINK_TARGET}.elf LINKER_LANGUAGE CXX
    LINK_DEPENDS "${IMAGE_LINKER_SCRIPT}")
  target_link_options(${I_LINK_TARGET} PRIVATE ${IMAGE_LINK_OPTIONS})

  add_custom_command(
    OUTPUT "${I_OUTPUT}"
    COMMAND image_assembler --image "$<TARGET_FILE:${I_LINK_TARGET}>" --facts "${facts}"
            --version-text "${BUILD_VERSION_TEXT}" --output "${I_OUTPUT}"
    DEPENDS image_assembler ${I_LINK_TARGET} "${facts}"
    COMMENT "Assembling ${I_OUTPUT}"
    VERBATIM)
  add_custom_target(${I_NAME} ALL DEPENDS "${I_OUTPUT}")
endfunction()

set(PAYLOAD_DIR "${CMAKE_BINARY_DIR}/payload")
set(PAYLOAD_BIN "${PAYLOAD_DIR}/payload.bin")
set(PAYLOAD_FACTS "${PAYLOAD_DIR}/payload_facts.txt")
set(BOOT_IMAGE_FILE "${CMAKE_BINARY_DIR}/boot.efi")
add_boot_image(NAME boot_image KERNEL "${CARRIED_KERNEL}" KERNEL_DEPENDS ${CARRIED_KERNEL_DEPENDS}
  OUTPUT "${BOOT_IMAGE_FILE}" PAYLOAD_DIR "${PAYLOAD_DIR}" CONSTANTS_DIR "${GENERATED_DIR}"
  OBJECTS_TARGET image_objects LINK_TARGET pm_image)
# The host library compiles against the main image's constants.
add_custom_target(generated_constants)
add_dependencies(generated_constants boot_image_constants)
