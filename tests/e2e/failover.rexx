/* failover.rexx: one side of the failover tests (failover.sh, ha_failover.sh),
   on a queue of the default system. KIND, last and optional, is "forced"
   (the default: a forced queue), "relaxed" (a queue that is not forced) or
   "durable" (a queue that is not forced, used in the durable mode), each
   optionally followed by "-keyed" (a keyed queue, key length 4).
     regina failover.rexx create QUEUE [KIND]
       makes the queue
     regina failover.rexx produce QUEUE FIRST LAST [KIND]
       sends FIRST..LAST, each once; says "sent N" for a send that returned 0
       and "unsent N CODE" for one that did not; with FIRST 1 it makes the
       queue; with LAST ending in "+stop" it then sends "stop" until that
       returns 0; with LAST "until:FILE" it sends until FILE exists
     regina failover.rexx stop QUEUE COUNT [KIND]
       sends "stop" until COUNT sends of it returned 0 (3000 tries at most)
     regina failover.rexx consume QUEUE [KIND]
       receives, waiting for ever (on a keyed queue the lowest key first),
       until "stop"; says "got N" for each entry; a receive that fails is
       said and tried again (14 only) */
parse arg role queue first last kind .
if role = 'consume' then kind = first
if role = 'create' then kind = first
if role = 'stop' then kind = last
if kind = '' then kind = 'forced'
keyed = pos('-keyed', kind) > 0
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
if left(kind, 7) = 'durable' then if VUMOSetMode('', 1) <> 0 then do
  say 'cannot set the durable mode:' VUMOGetMsg('')
  exit 1
end
if role = 'create' then exit create()
if role = 'stop' then do
  sent = 0
  do tries = 1 to 3000 while sent < first
    rc = send('stop')
    if rc = 0 then sent = sent + 1
    else address system 'sleep 0.1'
  end
  exit sent < first
end
if role = 'produce' then do
  stop = right(last, 5) = '+stop'
  if stop then last = left(last, length(last) - 5)
  flag = ''
  if left(last, 6) = 'until:' then parse var last 'until:' flag
  if flag <> '' then last = first + 999999
  if first = 1 then if create() <> 0 then exit 1
  do n = first to last
    if flag <> '' then if stream(flag, 'c', 'query exists') <> '' then leave
    rc = send(n)
    if rc = 0 then say 'sent' n
    else do
      say 'unsent' n rc VUMOGetMsg('')
      address system 'sleep 0.1'
    end
  end
  if stop then do until rc = 0
    rc = send('stop')
    if rc <> 0 then address system 'sleep 0.1'
  end
  exit 0
end
do forever
  if keyed then rc = VUMOReceive(queue, '', -1, 'entry', 20, , '0000', 'GE')
  else rc = VUMOReceive(queue, '', -1, 'entry', 20)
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

create:
  force = left(kind, 6) = 'forced'
  if keyed then rc = VUMOCreate(queue, '', 20, , force, 0, 1, , 4)
  else rc = VUMOCreate(queue, '', 20, 0, force, 0, 1)
  if rc <> 0 then say 'cannot create' queue':' VUMOGetMsg('')
  return rc

/* A stop sorts after every entry's key (digits) on a keyed queue. */
send: procedure expose queue keyed
  parse arg data
  if \keyed then return VUMOSend(queue, '', data)
  if data = 'stop' then return VUMOSend(queue, '', data, 'zzzz')
  return VUMOSend(queue, '', data, right(data // 10000, 4, '0'))
