# The version of the package beside it, so that find_package reaches its
# message whatever version is asked for.
set(PACKAGE_VERSION "@PROJECT_VERSION@")
set(PACKAGE_VERSION_COMPATIBLE TRUE)
