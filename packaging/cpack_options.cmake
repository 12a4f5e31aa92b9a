# Read by cpack as it runs (CPACK_PROJECT_CONFIG_FILE), once per generator.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Each .deb has its own synopsis, the first line of its CPACK_DEBIAN_<C>_DESCRIPTION; CPack
  # would put the project's summary in front of it unless the summary is CPack's default.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
