# The parts of the image that do not depend on the kernel (setup.bin, the
# preprocessed pm.ld, pm_parts.o: the stages' outputs, all in the parts
# folder) and orvik_add_image, which wraps a kernel into an image at build
# time. Included from image/CMakeLists.txt.

# Cached so that orvik_add_image sees them wherever it is called from.
set(ORVIK_IMAGE_PARTS_DIR ${ORVIK_PARTS_DIR} CACHE INTERNAL "")
set(ORVIK_IMAGE_PARTS ${ORVIK_STAGE_setup_OUTPUTS} ${ORVIK_STAGE_pm_OUTPUTS} CACHE INTERNAL "")

add_custom_target(orvik_image_parts ALL DEPENDS setup_parts pm_parts)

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
      DEPENDS orvik-mkimage orvik_image_parts ${kernel_dep} ${ORVIK_IMAGE_PARTS}
      COMMENT "Building the boot image ${output}")
  add_custom_target(${name} ALL DEPENDS ${output})
endfunction()
