# Read by cpack before it packs. The archives' own times (the .deb's members and the gzip header
# of its control archive, the zip's entries) come from SOURCE_DATE_EPOCH, the source's time, and
# the zip's local times are UTC's. (The .deb's member modes follow the umask: scripts/package
# packs with 022.)
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_QUILLMOOR_SOURCE_DATE_EPOCH})
set(ENV{TZ} UTC)
