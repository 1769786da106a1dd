# Packs a built web client into the executable: every file is gzip-compressed
# and linked in through .incbin, with a generated table of paths and types.
function(brindlecot_embed_assets target dist_dir)
  if(NOT EXISTS "${dist_dir}/index.html")
    message(FATAL_ERROR "web client not built: ${dist_dir}/index.html missing (run `make web` or `make build`)")
  endif()
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${dist_dir}/*")
  set(_out "${CMAKE_BINARY_DIR}/generated/web_assets")
  add_custom_command(
    OUTPUT "${_out}/web_assets.cpp" "${_out}/web_assets.S"
    COMMAND ${CMAKE_COMMAND} -DDIST=${dist_dir} -DOUT=${_out}
            -P "${CMAKE_SOURCE_DIR}/cmake/pack_assets.cmake"
    DEPENDS ${_files} "${CMAKE_SOURCE_DIR}/cmake/pack_assets.cmake"
    COMMENT "Packing the web client"
    VERBATIM)
  add_library(${target} STATIC "${_out}/web_assets.cpp" "${_out}/web_assets.S")
  target_link_libraries(${target} PUBLIC brindlecot_shell_core)
  set_property(SOURCE "${_out}/web_assets.S" APPEND PROPERTY OBJECT_DEPENDS "${_out}/web_assets.cpp")
endfunction()
