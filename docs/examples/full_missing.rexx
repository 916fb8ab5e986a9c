/* Handling a missing queue, an entry too long for its queue, and a receive
   length too small for the next entry. None of these loses an entry. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

/* A missing queue (code 1): create it, then send again. */
code = VUMOSend('DOCLOG', '', 'first line')
say 'send to DOCLOG ->' code
if code = 1 then do
  call check 'create DOCLOG', VUMOCreate('DOCLOG', '', 20, 0, 0, 0, 1), 0
  code = VUMOSend('DOCLOG', '', 'first line')
end
call check 'send to DOCLOG', code, 0

/* An entry longer than the queue's maximum (code 6) is not stored: split it
   into pieces of the maximum length, which VUMOQuery reports. */
line = 'a line that is longer than twenty bytes'
code = VUMOSend('DOCLOG', '', line)
say 'send' length(line) 'bytes ->' code
if code = 6 then do
  call check 'query DOCLOG', VUMOQuery('DOCLOG'), 0
  do while line \== ''
    call check 'send "'left(line, DQ_MAXLEN)'"', VUMOSend('DOCLOG', '', left(line, DQ_MAXLEN)), 0
    line = substr(line, DQ_MAXLEN + 1)
  end
end

/* A receive length too small (code 8) leaves the entry on the queue:
   receive again with the queue's maximum length. */
room = 5
do forever
  code = VUMOReceive('DOCLOG', '', 0, 'entry', room)
  if code = 7 then leave
  if code = 8 then do
    say 'receive with length' room '-> 8, the entry stays'
    call check 'query DOCLOG', VUMOQuery('DOCLOG'), 0
    room = DQ_MAXLEN
    iterate
  end
  call check 'receive "'entry'"', code, 0
end
call check 'delete DOCLOG', VUMODelete('DOCLOG'), 0
exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
