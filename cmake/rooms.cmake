# The rooms of src/: one static library per folder, each allowed to use only
# rooms that were declared before it (see src/CMakeLists.txt for the order).
#
# Includes are written "<room>/<file>.h". A room's library does not publish
# src/ as its include folder but a folder of its own that holds nothing but a
# link named after the room (<build>/include_roots/<room>/<room> -> src/<room>).
# A source file therefore sees only its own room and the rooms its library
# links, so an include of a room above fails to compile; there is no separate
# check to run.

# kestrune_include_root(<target> <room>): `target` publishes src/<room> (and
# nothing else of src/) to itself and to whatever links it.
function(kestrune_include_root target room)
  set(root ${PROJECT_BINARY_DIR}/include_roots/${room})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${room} ${root}/${room} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# kestrune_room(<room> [<room it uses>... | ALL])
# Makes the static library kestrune_<room> from src/<room>/CMakeLists.txt
# (which adds its sources and any library only it needs) and links it to the
# rooms it uses. ALL: every room declared so far (the window's room).
# The library itself belongs to src/, the folder that declares it: a package
# a room's folder finds for it must be GLOBAL, and source properties set
# there name the library (TARGET_DIRECTORY kestrune_<room>).
function(kestrune_room room)
  get_property(below GLOBAL PROPERTY KESTRUNE_ROOMS)
  set(uses ${ARGN})
  if(uses STREQUAL "ALL")
    set(uses ${below})
  endif()
  set(target kestrune_${room})
  add_library(${target} STATIC)
  kestrune_include_root(${target} ${room})
  foreach(used IN LISTS uses)
    if(NOT used IN_LIST below)
      message(FATAL_ERROR "Room ${room} may use only rooms declared before it; ${used} is not one of them")
    endif()
    target_link_libraries(${target} PUBLIC kestrune_${used})
  endforeach()
  target_link_libraries(${target} PUBLIC Qt6::Core Qt6::Gui Qt6::Widgets kestrune_warnings)
  # Compiled in batches of eight: each batch reads the library headers once
  # instead of eight times, which halves a cold build. Sources that edit
  # often are faster to rebuild one by one (-DKESTRUNE_UNITY=OFF).
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${KESTRUNE_UNITY})
  add_subdirectory(${room})
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_ROOMS ${room})
  target_link_libraries(kestrune_core INTERFACE ${target})
endfunction()
