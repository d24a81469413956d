# The controller's embedded data: the placeholder preview picture and the help document are
# made at build time by the generators below; the default language file is composed from the
# table in controller_lang_ini.cpp. All of it is compiled into the `resources` library.
pkg_check_modules(CONTROLLER_GEN_CAIRO REQUIRED IMPORTED_TARGET cairo cairo-pdf pangocairo glib-2.0)

# The codec's sources are compiled in rather than linked: this generator is built without the
# sanitizers of a sanitizer build, which the codec library carries.
add_executable(controller_placeholder_gen controller_placeholder_gen.cpp
               ${PROJECT_SOURCE_DIR}/codec/jpeg.cpp ${PROJECT_SOURCE_DIR}/codec/scale.cpp)
target_include_directories(controller_placeholder_gen PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(controller_placeholder_gen PRIVATE PkgConfig::CONTROLLER_GEN_CAIRO
                      PkgConfig::TURBOJPEG Threads::Threads)

add_executable(controller_help_gen controller_help_gen.cpp)
target_include_directories(controller_help_gen PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(controller_help_gen PRIVATE PkgConfig::CONTROLLER_GEN_CAIRO)

add_executable(controller_embed_gen controller_embed_gen.cpp)

# The generators are build tools: they run without the sanitizers of a sanitizer build (a
# sanitized pango reports its own font threads and would stop the build).
foreach(generator controller_placeholder_gen controller_help_gen controller_embed_gen)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${generator} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "^-fsanitize=|^-fno-omit-frame-pointer$")
      set_target_properties(${generator} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endforeach()

set(CONTROLLER_PLACEHOLDER_JPEG ${CMAKE_CURRENT_BINARY_DIR}/controller_placeholder.jpg)
set(CONTROLLER_HELP_PDF ${CMAKE_CURRENT_BINARY_DIR}/conhelp.pdf)
set(CONTROLLER_EMBEDDED_CPP ${CMAKE_CURRENT_BINARY_DIR}/controller_embedded.cpp)

add_custom_command(
  OUTPUT ${CONTROLLER_PLACEHOLDER_JPEG}
  COMMAND controller_placeholder_gen ${CONTROLLER_PLACEHOLDER_JPEG}
  DEPENDS controller_placeholder_gen
  COMMENT "Drawing the controller's placeholder preview")
add_custom_command(
  OUTPUT ${CONTROLLER_HELP_PDF}
  COMMAND controller_help_gen ${CMAKE_CURRENT_SOURCE_DIR}/controller_help.txt ${CONTROLLER_HELP_PDF}
  DEPENDS controller_help_gen ${CMAKE_CURRENT_SOURCE_DIR}/controller_help.txt
  COMMENT "Laying out the controller's help document")
add_custom_command(
  OUTPUT ${CONTROLLER_EMBEDDED_CPP}
  COMMAND controller_embed_gen ${CONTROLLER_EMBEDDED_CPP} resources/controller_data.h
          ControllerPlaceholderJpeg ${CONTROLLER_PLACEHOLDER_JPEG}
          ControllerHelpPdf ${CONTROLLER_HELP_PDF}
  DEPENDS controller_embed_gen ${CONTROLLER_PLACEHOLDER_JPEG} ${CONTROLLER_HELP_PDF}
  COMMENT "Embedding the controller's data")

target_sources(resources PRIVATE controller_lang_ini.cpp ${CONTROLLER_EMBEDDED_CPP})

# The help document must open in an ordinary PDF viewer.
find_program(CONTROLLER_PDFINFO pdfinfo)
find_program(CONTROLLER_PDFTOPPM pdftoppm)
if(CONTROLLER_PDFINFO AND CONTROLLER_PDFTOPPM)
  add_test(NAME controller_help_pdf_opens
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/controller_help_check.sh ${CONTROLLER_HELP_PDF})
  set_tests_properties(controller_help_pdf_opens PROPERTIES LABELS unit)
endif()
