/* producer.rexx: sends COUNT entries to a queue, for consumer.rexx to take
   in another process. It creates the queue when it is missing and leaves on
   it whatever no consumer takes (dqadmin list shows them).
   Run it as:  regina ./producer.rexx [queue [count [system]]]
   (defaults: queue WORK, 5 entries, the local store) */
parse arg queue count system .
if queue = '' then queue = 'WORK'
if count = '' then count = 5

call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

/* First-in first-out, entries of up to 200 bytes, sender recorded (1),
   open to every user of the store (1). The consumer makes the same queue
   when it starts first; whichever comes second finds it there. */
if VUMOCreate(queue, system, 200, 0, 0, 1, 1, 'work for consumer.rexx') <> 0 then do
  why = VUMOGetMsg(system)
  if VUMOQuery(queue, system) <> 0 then do
    say 'producer: cannot create' queue':' why
    exit 1
  end
end

do i = 1 to count
  entry = 'job' i 'of' count
  if VUMOSend(queue, system, entry) <> 0 then do
    say 'producer: sending to' queue 'failed:' VUMOGetMsg(system)
    exit 1
  end
  say 'producer: sent "'entry'"'
end
exit 0
