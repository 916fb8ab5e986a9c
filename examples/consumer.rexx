/* consumer.rexx: takes up to COUNT entries from a queue that producer.rexx
   fills from another process. Each receive waits up to WAIT seconds for an
   entry to arrive; when none comes in that time the consumer stops.
   Run it as:  regina ./consumer.rexx [queue [count [wait [system]]]]
   (defaults: queue WORK, 5 entries, 10 seconds, the local store)
   Exit code: 0 when it got COUNT entries, 1 otherwise. */
parse arg queue count wait system .
if queue = '' then queue = 'WORK'
if count = '' then count = 5
if wait = '' then wait = 10

call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

/* The same queue as the producer makes, so either may start first. */
if VUMOCreate(queue, system, 200, 0, 0, 1, 1, 'work for consumer.rexx') <> 0 then do
  why = VUMOGetMsg(system)
  if VUMOQuery(queue, system) <> 0 then do
    say 'consumer: cannot create' queue':' why
    exit 1
  end
end

got = 0
do while got < count
  /* The receive sleeps until an entry comes or the wait is over; the
     36 bytes of 'info' name the sender: user, process id, host. */
  rc = VUMOReceive(queue, system, wait, 'entry', 200, 'info')
  if rc <> 0 then do
    say 'consumer: stopped after' got 'entries:' VUMOGetMsg(system)
    leave
  end
  got = got + 1
  say 'consumer: received "'entry'" from process',
      strip(substr(info, 11, 10), 'L', '0') 'of user' strip(substr(info, 1, 10))
end
exit got < count
