# Sourced by the scripts that start PostgreSQL's programs, which refuse to
# run as root: as root they run as the system user dqapi-pg (made here when
# missing), as anyone else as themselves. Sets pguser and run_as.
pguser=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  pguser=dqapi-pg
  id "$pguser" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$pguser"
fi
run_as() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$pguser" -- "$@"; else "$@"; fi
}
