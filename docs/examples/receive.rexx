/* Receive entries from a non-keyed queue: in order, with the sender's
   entry information, and with a receive length that is too small. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

/* Sender information 1: every entry records who sent it. */
call check 'create DOCINBOX', VUMOCreate('DOCINBOX', '', 100, 0, 0, 1, 1), 0
call check 'send "first"', VUMOSend('DOCINBOX', '', 'first'), 0
call check 'send "second, longer"', VUMOSend('DOCINBOX', '', 'second, longer'), 0

/* queue, system, wait seconds, data variable, receive length [, info variable] */
call check 'receive with entry information', VUMOReceive('DOCINBOX', '', 0, 'entry', 100, 'info'), 0
parse var info user 11 pid 21 host
say '  entry "'entry'" from user' strip(user)', process' pid+0', host' strip(host)
if entry \== 'first' | length(info) \= 36 then exit 1

/* The next entry has 14 bytes: a receive length of 5 is refused, and the
   entry stays on the queue for a receive with room enough. */
call check 'receive with length 5', VUMOReceive('DOCINBOX', '', 0, 'entry', 5), 8
call check 'receive with length 100', VUMOReceive('DOCINBOX', '', 0, 'entry', 100), 0
say '  entry "'entry'", length' length(entry)
if entry \== 'second, longer' then exit 1

/* The queue is empty now: a receive that does not wait gets code 7, and
   one that waits 1 second gets it after that second. The variable keeps
   its value. */
call check 'receive without waiting', VUMOReceive('DOCINBOX', '', 0, 'entry', 100), 7
call check 'receive waiting 1 second', VUMOReceive('DOCINBOX', '', 1, 'entry', 100), 7
if entry \== 'second, longer' then exit 1

/* A last-in first-out queue gives the newest entry first. */
call check 'create DOCSTACK', VUMOCreate('DOCSTACK', '', 100, 1, 0, 0, 1), 0
do i = 1 to 3
  call check 'send "plate' i'"', VUMOSend('DOCSTACK', '', 'plate' i), 0
end
call check 'receive from DOCSTACK', VUMOReceive('DOCSTACK', '', 0, 'entry', 100), 0
say '  entry "'entry'"'
if entry \== 'plate 3' then exit 1

call check 'delete DOCINBOX', VUMODelete('DOCINBOX'), 0
call check 'delete DOCSTACK', VUMODelete('DOCSTACK'), 0
exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
