# orvik_add_stage: one stage of the image (the setup, the protected-mode part) as a
# build unit of its own.
#
#   orvik_add_stage(<name>
#       MODE x86_64 | x86_16     processor mode: flags, arch/<mode>/, ld emulation
#       FOLDERS <folder>...      the stage's own folders (*.cpp and *.S in each)
#       LINKER_SCRIPT <file>     run through the preprocessor with image/layout_constants.h
#       LINK relocatable | flat  relocatable: <name>_parts.o and <name>.ld in the
#                                parts folder, linked per payload by orvik-mkimage;
#                                flat: <name>.elf linked here, made <name>.bin
#       [SOURCES <file>...]      further sources of the image code (zlib, generated ones)
#       [INCLUDES <dir>...] [DEFINES <def>...]
#       [IMAGE_ONLY <file>...]   file names in the folders that the host library
#                                leaves out (the real side of a stage's own
#                                platform layer, whose fake the tests bring)
#       [ASSEMBLY_ONLY])         only the folders' *.S: no common/, no arch/, no host library
#
# Makes:
#   <name>_objects  OBJECT library: the folders' sources, its own copy of
#                   common/*.cpp and arch/<mode>/, with the mode's flags;
#   <name>_host     STATIC library for the stage's host tests: the folders'
#                   *.cpp, common/*.cpp and the copy routine of arch/<mode>/,
#                   built for the host against tests/host/fakes. Each stage's
#                   tests link their own one, so the variables of common/
#                   (serial_base_port, cpu_feature_record, ...) exist once per
#                   stage, as in the image;
#   <name>_parts    the linked output (a target of ALL).
# The stage's file names are cached as ORVIK_STAGE_<name>_OUTPUTS (the files
# the image tool reads) and its host boot sources as
# ORVIK_STAGE_<name>_HOST_SOURCES (for the benchmark).
include_guard(GLOBAL)

set(ORVIK_PARTS_DIR ${CMAKE_BINARY_DIR}/image CACHE INTERNAL "the image's prebuilt parts")

# arch/<mode>/ holds what differs by processor mode. Everything there goes
# into the stage's image code; the host takes only the copy routine's body
# (plain string moves, which the x86-64 host runs as they stand): the
# platform layer's real side and the running copy's extent from the link
# layout have their fakes in tests/host/fakes and the host's C library has
# its own memory routines.
set(ORVIK_ARCH_IMAGE_ONLY_SOURCES platform.cpp compiler_support.cpp running_copy.cpp)

function(orvik_add_stage name)
  cmake_parse_arguments(PARSE_ARGV 1 stage "ASSEMBLY_ONLY" "MODE;LINKER_SCRIPT;LINK"
                        "FOLDERS;SOURCES;INCLUDES;DEFINES;IMAGE_ONLY")
  if(stage_MODE STREQUAL "x86_64")
    set(common_flags ${ORVIK_PM_COMMON_FLAGS})
    set(cxx_flags ${ORVIK_PM_CXX_FLAGS})
    set(c_flags ${ORVIK_PM_C_FLAGS})
    set(emulation elf_x86_64)
  elseif(stage_MODE STREQUAL "x86_16")
    set(common_flags ${ORVIK_RM_COMMON_FLAGS})
    set(cxx_flags ${ORVIK_RM_CXX_FLAGS})
    set(c_flags)
    set(emulation elf_i386)
  else()
    message(FATAL_ERROR "orvik_add_stage(${name}): MODE must be x86_64 or x86_16")
  endif()

  set(image_sources)
  set(host_sources)
  set(include_dirs)
  foreach(folder ${stage_FOLDERS})
    set(dir ${CMAKE_SOURCE_DIR}/${folder})
    file(GLOB cpp CONFIGURE_DEPENDS ${dir}/*.cpp)
    file(GLOB asm CONFIGURE_DEPENDS ${dir}/*.S)
    if(stage_ASSEMBLY_ONLY)
      list(APPEND image_sources ${asm})
    else()
      list(APPEND image_sources ${cpp} ${asm})
      foreach(f ${stage_IMAGE_ONLY})
        list(REMOVE_ITEM cpp ${dir}/${f})
      endforeach()
      list(APPEND host_sources ${cpp})
    endif()
    list(APPEND include_dirs ${dir})
  endforeach()
  if(NOT stage_ASSEMBLY_ONLY)
    file(GLOB common_cpp CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/common/*.cpp)
    set(arch_dir ${CMAKE_SOURCE_DIR}/arch/${stage_MODE})
    file(GLOB arch_sources CONFIGURE_DEPENDS ${arch_dir}/*.cpp ${arch_dir}/*.S)
    set(arch_host_sources ${arch_sources})
    foreach(f ${ORVIK_ARCH_IMAGE_ONLY_SOURCES})
      list(REMOVE_ITEM arch_host_sources ${arch_dir}/${f})
    endforeach()
    list(FILTER arch_host_sources EXCLUDE REGEX "\\.S$")
    list(APPEND image_sources ${common_cpp} ${arch_sources} ${stage_SOURCES})
    list(APPEND host_sources ${common_cpp} ${arch_host_sources})
  endif()
  list(APPEND include_dirs ${CMAKE_SOURCE_DIR}/common ${CMAKE_SOURCE_DIR}/image)

  # --- the image code, in the stage's processor mode
  add_library(${name}_objects OBJECT ${image_sources})
  target_include_directories(${name}_objects PRIVATE ${include_dirs} ${stage_INCLUDES})
  target_compile_definitions(${name}_objects PRIVATE ${stage_DEFINES} ORVIK_IMAGE_BUILD)
  target_compile_options(${name}_objects PRIVATE ${common_flags}
      $<$<COMPILE_LANGUAGE:CXX>:${cxx_flags}> $<$<COMPILE_LANGUAGE:C>:${c_flags}>)

  # --- its link layout, preprocessed with the layout constants
  get_filename_component(script_name ${stage_LINKER_SCRIPT} NAME_WE)
  set(script ${ORVIK_PARTS_DIR}/${script_name}.ld)
  add_custom_command(OUTPUT ${script}
      COMMAND ${CMAKE_C_COMPILER} -E -P -undef -nostdinc -x assembler-with-cpp
              -I${CMAKE_SOURCE_DIR}/image -I${CMAKE_SOURCE_DIR}/common -o ${script} ${stage_LINKER_SCRIPT}
      DEPENDS ${stage_LINKER_SCRIPT} ${CMAKE_SOURCE_DIR}/image/layout_constants.h
      COMMENT "Preprocessing the link layout of the ${name} stage")

  # --- the link
  if(stage_LINK STREQUAL "relocatable")
    # One relocatable object holding the whole stage, for the per-payload link.
    set(linked ${ORVIK_PARTS_DIR}/${name}_parts.o)
    add_custom_command(OUTPUT ${linked}
        COMMAND ${ORVIK_LD} -m ${emulation} -r -o ${linked} $<TARGET_OBJECTS:${name}_objects>
        DEPENDS ${name}_objects $<TARGET_OBJECTS:${name}_objects>
        COMMAND_EXPAND_LISTS
        COMMENT "Collecting the ${name} stage")
    set(outputs ${linked} ${script})
  elseif(stage_LINK STREQUAL "flat")
    set(elf ${ORVIK_PARTS_DIR}/${name}.elf)
    set(linked ${ORVIK_PARTS_DIR}/${name}.bin)
    add_custom_command(OUTPUT ${linked}
        COMMAND ${ORVIK_LD} -m ${emulation} --no-warn-rwx-segments -T ${script} -o ${elf} $<TARGET_OBJECTS:${name}_objects>
        COMMAND ${ORVIK_OBJCOPY} -O binary ${elf} ${linked}
        DEPENDS ${name}_objects $<TARGET_OBJECTS:${name}_objects> ${script}
        COMMAND_EXPAND_LISTS
        COMMENT "Linking the ${name} stage")
    set(outputs ${linked})
  else()
    message(FATAL_ERROR "orvik_add_stage(${name}): LINK must be relocatable or flat")
  endif()
  add_custom_target(${name}_parts ALL DEPENDS ${outputs})
  set(ORVIK_STAGE_${name}_OUTPUTS ${outputs} CACHE INTERNAL "linked parts of the ${name} stage")

  # --- the same sources for the stage's host tests
  if(NOT stage_ASSEMBLY_ONLY)
    add_library(${name}_host STATIC ${host_sources} ${stage_SOURCES}
                ${CMAKE_SOURCE_DIR}/tests/host/fakes/fake_platform.cpp)
    target_include_directories(${name}_host PUBLIC ${include_dirs} ${CMAKE_SOURCE_DIR}/tests/host/fakes
                               PRIVATE ${stage_INCLUDES})
    target_compile_definitions(${name}_host PUBLIC ORVIK_HOST_BUILD PRIVATE ${stage_DEFINES})
    set(ORVIK_STAGE_${name}_HOST_SOURCES ${host_sources} ${stage_SOURCES} CACHE INTERNAL
        "boot sources of the ${name} stage as the host builds them")
    set(ORVIK_STAGE_${name}_INCLUDES ${include_dirs} CACHE INTERNAL "include folders of the ${name} stage")
  endif()
endfunction()
