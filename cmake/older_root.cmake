# Where scripts/older-root.sh makes the Debian 11 root: the shipped build's system root, and the
# older system its tests run the shipped programs on.
set(HARKWIRE_OLDER_ROOT /var/cache/harkwire/debian-11-root CACHE PATH "The Debian 11 root (scripts/older-root.sh)")
