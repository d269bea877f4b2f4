# flex_driver(NAME SOURCES ... [DEFINES ...] [RC file])
#
# Cross build: the driver DLL NAME.dll (export flexnet_driver at ordinal 1,
# static C and C++ runtimes, resource script compiled in).
# Native build: a static library NAME_core on the simulated platform, which
# tests, tools and the demo link; it holds the driver's flexnet_driver.
function(flex_driver NAME)
  cmake_parse_arguments(D "" "RC" "SOURCES;DEFINES" ${ARGN})
  if(FLEX_TARGET_WIN32)
    add_library(${NAME} SHARED ${D_SOURCES} $<TARGET_OBJECTS:frame_dispatch>
                $<TARGET_OBJECTS:platform_win32_entry> ${D_RC}
                ${CMAKE_SOURCE_DIR}/resources/flexnet_driver.def)
    set_target_properties(${NAME} PROPERTIES PREFIX "" OUTPUT_NAME ${NAME})
    target_compile_definitions(${NAME} PRIVATE ${D_DEFINES})
    target_link_libraries(${NAME} PRIVATE frame_core platform_win32)
    target_compile_options(${NAME} PRIVATE ${FLEX_DRIVER_CXX_FLAGS})
    target_link_options(${NAME} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    add_library(${NAME}_core STATIC ${D_SOURCES} $<TARGET_OBJECTS:frame_dispatch>)
    target_compile_definitions(${NAME}_core PUBLIC ${D_DEFINES})
    target_link_libraries(${NAME}_core PUBLIC frame_core platform_sim)
  endif()
endfunction()
