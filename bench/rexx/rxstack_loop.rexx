/* Times COUNT QUEUE instructions and then COUNT PARSE PULLs of 100-byte
   entries on an external queue served by the rxstack daemon.
   Usage: regina rxstack_loop.rexx COUNT NAME@HOST:PORT
   Prints: ns_per_queue N, then ns_per_pull N */
parse arg count where
name = rxqueue('Create', where)
call rxqueue 'Set', name
entry = copies('x', 100)

call time 'R'
do i = 1 to count
  queue entry
end
elapsed = time('E')
say 'ns_per_queue' trunc(elapsed * 1000000000 / count)

call time 'R'
do i = 1 to count
  parse pull data
end
elapsed = time('E')
say 'ns_per_pull' trunc(elapsed * 1000000000 / count)

if data <> entry | queued() <> 0 then do
  say 'failed: the queue did not give back what was queued'
  exit 1
end
call rxqueue 'Set', 'SESSION'
call rxqueue 'Delete', name
exit 0
