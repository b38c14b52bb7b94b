# vmk_meeting_library(<name> VARIANT <deskbridge|netprobe> EXPORTS <version script>
#                     SOURCES <files...> [LIBS <targets...>])
#
# A shared library of the meeting client on the shared code of its variant.
# It exports exactly what its version script lists (plain entries by name,
# classes in an extern "C++" block); everything else, the shared code and the
# platform layer included, stays inside it. Two such libraries in one process
# therefore keep their own settings object, log state and other globals.
function(vmk_meeting_library name)
  cmake_parse_arguments(M "" "VARIANT;EXPORTS" "SOURCES;LIBS" ${ARGN})
  if(NOT M_VARIANT MATCHES "^(deskbridge|netprobe)$")
    message(FATAL_ERROR "vmk_meeting_library(${name}): VARIANT must be deskbridge or netprobe")
  endif()
  if(NOT M_EXPORTS)
    message(FATAL_ERROR "vmk_meeting_library(${name}): EXPORTS names the version script")
  endif()
  get_filename_component(exports ${M_EXPORTS} ABSOLUTE)
  add_library(${name} SHARED ${M_SOURCES})
  target_link_libraries(${name} PRIVATE meeting_common_${M_VARIANT} ${M_LIBS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                        LINK_DEPENDS ${exports})
  # The version script decides what is seen; the archives' own symbols never
  # leave the library, and the library binds its own references itself.
  target_link_options(${name} PRIVATE -Wl,--version-script=${exports} -Wl,--exclude-libs,ALL
                      -Wl,-Bsymbolic)
endfunction()
