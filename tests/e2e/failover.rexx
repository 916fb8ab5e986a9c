/* failover.rexx: one side of the failover test (failover.sh), on a forced
   queue of the default system.
     regina failover.rexx produce QUEUE FIRST LAST
       sends FIRST..LAST, each once; says "sent N" for a send that returned 0
       and "unsent N CODE" for one that did not; with FIRST 1 it makes the
       queue; with LAST ending in "+stop" it then sends "stop" until that
       returns 0
     regina failover.rexx consume QUEUE
       receives, waiting for ever, until "stop"; says "got N" for each entry;
       a receive that fails is said and tried again (14 only) */
parse arg role queue first last .
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
if role = 'produce' then do
  stop = right(last, 5) = '+stop'
  if stop then last = left(last, length(last) - 5)
  if first = 1 then if VUMOCreate(queue, '', 20, 0, 1, 0, 1) <> 0 then do
    say 'cannot create' queue':' VUMOGetMsg('')
    exit 1
  end
  do n = first to last
    rc = VUMOSend(queue, '', n)
    if rc = 0 then say 'sent' n
    else do
      say 'unsent' n rc VUMOGetMsg('')
      address system 'sleep 0.1'
    end
  end
  if stop then do until rc = 0
    rc = VUMOSend(queue, '', 'stop')
    if rc <> 0 then address system 'sleep 0.1'
  end
  exit 0
end
do forever
  rc = VUMOReceive(queue, '', -1, 'entry', 20)
  if rc = 0 then do
    if entry = 'stop' then exit 0
    say 'got' entry
  end
  else do
    say 'failed' rc VUMOGetMsg('')
    if rc <> 14 then exit 1
    address system 'sleep 0.1'
  end
end
