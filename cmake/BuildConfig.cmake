# Turns config/<profile>.json into a generated header. Every setting is a
# string; the header keeps them as the profile's defaults, which development
# builds may override at run time through BRINDLECOT_CONFIG.
set(BRINDLECOT_PROFILE "development" CACHE STRING "Build profile: development or production")
set_property(CACHE BRINDLECOT_PROFILE PROPERTY STRINGS development production)
set(_profile_file "${CMAKE_SOURCE_DIR}/config/${BRINDLECOT_PROFILE}.json")
if(NOT EXISTS "${_profile_file}")
  message(FATAL_ERROR "unknown build profile ${BRINDLECOT_PROFILE}: ${_profile_file} missing")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_profile_file}")
file(READ "${_profile_file}" _profile_json)

set(BRINDLECOT_SETTING_KEYS
  app_identifier gateway_base_url data_plane_url backend_url backend_anon_key oidc_client_id
  web_service_url mcp_hub_url inspection_gateway_url update_endpoint update_public_key
  web_dashboard_url latency_dashboard_url service_domain ai_probe_interval_ms
  keyring_persistent)

string(JSON _n LENGTH "${_profile_json}")
math(EXPR _last "${_n} - 1")
foreach(_i RANGE ${_last})
  string(JSON _k MEMBER "${_profile_json}" ${_i})
  if(NOT _k IN_LIST BRINDLECOT_SETTING_KEYS)
    message(FATAL_ERROR "${_profile_file}: unknown setting '${_k}'")
  endif()
endforeach()

set(_entries "")
foreach(_k IN LISTS BRINDLECOT_SETTING_KEYS)
  string(JSON _v ERROR_VARIABLE _err GET "${_profile_json}" "${_k}")
  if(_err)
    message(FATAL_ERROR "${_profile_file}: missing setting '${_k}'")
  endif()
  string(REPLACE "\\" "\\\\" _v "${_v}")
  string(REPLACE "\"" "\\\"" _v "${_v}")
  string(APPEND _entries "    {\"${_k}\", \"${_v}\"},\n")
endforeach()

if(BRINDLECOT_PROFILE STREQUAL "development")
  set(BRINDLECOT_IS_DEVELOPMENT true)
else()
  set(BRINDLECOT_IS_DEVELOPMENT false)
endif()
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in"
               "${CMAKE_BINARY_DIR}/generated/brindlecot/build_config.hpp" @ONLY)
