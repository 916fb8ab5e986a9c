/* Times COUNT calls of VUMOReceive (no wait, 100-byte entries), keyed or
   not, through the function library LIBRARY; the queue is filled first,
   untimed, with the same entries the send loop sends.
   Usage: regina receive_loop.rexx LIBRARY COUNT fifo|keyed QUEUE
   Prints: ns_per_call N */
parse arg library count form queue
call RxFuncAdd 'VUMOLoadFuncs', library, 'VUMOLoadFuncs'
call VUMOLoadFuncs
entry = copies('x', 100)
keyed = (form = 'keyed')
call VUMODelete queue, ''   /* left over from a run that failed */
if keyed then rc = VUMOCreate(queue, '', 200, 0, 0, 0, 0, 'bench', 8)
else rc = VUMOCreate(queue, '', 200, 0, 0, 0, 0, 'bench')
if rc <> 0 then call fail 'create', rc
do i = 1 to count
  if keyed then rc = VUMOSend(queue, '', entry, right(i, 8, '0'))
  else rc = VUMOSend(queue, '', entry)
  if rc <> 0 then call fail 'fill', i
end

lowest = copies('0', 8)
call time 'R'
if keyed then
  do i = 1 to count
    if VUMOReceive(queue, '', 0, 'data', 200, , lowest, 'GE') <> 0 then call fail 'receive', i
  end
else
  do i = 1 to count
    if VUMOReceive(queue, '', 0, 'data', 200) <> 0 then call fail 'receive', i
  end
elapsed = time('E')

say 'ns_per_call' trunc(elapsed * 1000000000 / count)
call VUMODelete queue, ''
exit 0

fail:
  say 'failed:' arg(1) arg(2)
  exit 1
