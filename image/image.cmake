# The parts of the image that do not depend on the kernel (setup.bin, the
# preprocessed pm.ld, pm_parts.o) and orvik_add_image, which wraps a kernel
# into an image at build time. Included from image/CMakeLists.txt.

# Cached so that orvik_add_image sees them wherever it is called from.
set(ORVIK_IMAGE_PARTS_DIR ${CMAKE_BINARY_DIR}/image CACHE INTERNAL "")

# --- real-mode setup: 16-bit code, linked at 0 and made flat --------------
set(ORVIK_SETUP_SOURCES ${CMAKE_SOURCE_DIR}/setup/placeholder_setup.S)
set(ORVIK_SETUP_LD ${CMAKE_SOURCE_DIR}/setup/setup.ld)
set(ORVIK_SETUP_BIN ${ORVIK_IMAGE_PARTS_DIR}/setup.bin CACHE INTERNAL "")
set(setup_objects)
foreach(src ${ORVIK_SETUP_SOURCES})
  get_filename_component(stem ${src} NAME_WE)
  set(obj ${ORVIK_IMAGE_PARTS_DIR}/setup_${stem}.o)
  add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_C_COMPILER} -m32 -c -I${CMAKE_SOURCE_DIR}/image -o ${obj} ${src}
      DEPENDS ${src} ${CMAKE_SOURCE_DIR}/image/layout_constants.h
      COMMENT "Assembling setup/${stem}")
  list(APPEND setup_objects ${obj})
endforeach()
find_program(ORVIK_OBJCOPY objcopy REQUIRED)
add_custom_command(OUTPUT ${ORVIK_SETUP_BIN}
    COMMAND ${ORVIK_LD} -m elf_i386 -T ${ORVIK_SETUP_LD} -o ${ORVIK_IMAGE_PARTS_DIR}/setup.elf ${setup_objects}
    COMMAND ${ORVIK_OBJCOPY} -O binary ${ORVIK_IMAGE_PARTS_DIR}/setup.elf ${ORVIK_SETUP_BIN}
    DEPENDS ${setup_objects} ${ORVIK_SETUP_LD}
    COMMENT "Linking the real-mode setup")

# --- protected-mode part: its link layout, preprocessed ------------------
set(ORVIK_PM_LD ${ORVIK_IMAGE_PARTS_DIR}/pm.ld CACHE INTERNAL "")
add_custom_command(OUTPUT ${ORVIK_PM_LD}
    COMMAND ${CMAKE_C_COMPILER} -E -P -undef -nostdinc -x assembler-with-cpp
            -I${CMAKE_SOURCE_DIR}/image -o ${ORVIK_PM_LD} ${CMAKE_SOURCE_DIR}/image/pm.ld
    DEPENDS ${CMAKE_SOURCE_DIR}/image/pm.ld ${CMAKE_SOURCE_DIR}/image/layout_constants.h
    COMMENT "Preprocessing the protected-mode link layout")

add_custom_target(orvik_image_parts ALL DEPENDS ${ORVIK_PM_PARTS} ${ORVIK_PM_LD} ${ORVIK_SETUP_BIN})

# orvik_add_image(NAME KERNEL OUTPUT): builds the image OUTPUT around KERNEL
# (an executable target or an ELF file) as part of ALL; NAME is the target.
function(orvik_add_image name kernel output)
  if(TARGET ${kernel})
    set(kernel_file $<TARGET_FILE:${kernel}>)
    set(kernel_dep ${kernel})
  else()
    set(kernel_file ${kernel})
    set(kernel_dep ${kernel})
  endif()
  add_custom_command(OUTPUT ${output}
      COMMAND orvik-mkimage --kernel ${kernel_file} --output ${output}
              --parts ${ORVIK_IMAGE_PARTS_DIR} --ld ${ORVIK_LD}
      DEPENDS orvik-mkimage orvik_image_parts ${kernel_dep}
              ${ORVIK_PM_PARTS} ${ORVIK_PM_LD} ${ORVIK_SETUP_BIN}
      COMMENT "Building the boot image ${output}")
  add_custom_target(${name} ALL DEPENDS ${output})
endfunction()
