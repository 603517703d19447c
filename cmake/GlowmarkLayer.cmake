# Every folder of ours is one layer and one library. A layer may link only layers below it; the order
# of GLOWMARK_LAYERS is that ranking, bottom first, and glowmark_check_layers() fails the configure step
# when a library links one of the same rank or higher.
set(GLOWMARK_LAYERS
    glowmark_model
    glowmark_json
    glowmark_platform
    glowmark_codex
    glowmark_controls
    glowmark_evaluation
    glowmark_monitor
    glowmark_tile
    glowmark_menu
    glowmark_tray
    glowmark_platform_backend
    glowmark_app)

# glowmark_layer(NAME DIR [DEPS ...]): a static library from every .cpp in DIR (not recursive).
# A layer that has no sources is a header-only interface library.
function(glowmark_layer name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

function(glowmark_check_layers)
  list(LENGTH GLOWMARK_LAYERS count)
  foreach(rank RANGE 0 ${count})
    if(rank EQUAL count)
      break()
    endif()
    list(GET GLOWMARK_LAYERS ${rank} layer)
    if(NOT TARGET ${layer})
      message(FATAL_ERROR "layer ${layer} is listed but not defined")
    endif()
    get_target_property(type ${layer} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${layer} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${layer} LINK_LIBRARIES)
    endif()
    if(NOT links)
      continue()
    endif()
    foreach(link ${links})
      list(FIND GLOWMARK_LAYERS ${link} linkRank)
      if(NOT linkRank EQUAL -1 AND NOT linkRank LESS rank)
        message(FATAL_ERROR "${layer} links ${link}, which is not below it")
      endif()
    endforeach()
  endforeach()
endfunction()
