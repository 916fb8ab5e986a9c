/* Keyed entries as a work list by priority. The key is a two-digit
   priority, 01 the most urgent. Keyed receives take the first matching
   entry in key order and, among equal keys, in arrival order. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

call check 'create DOCWORK', VUMOCreate('DOCWORK', '', 100, , 0, 0, 1, 'tasks by priority', 2), 0
tasks = '05 rebuild index;01 restart server;09 tidy logs;01 call operator;05 renew certificate'
do while tasks \= ''
  parse var tasks priority task ';' tasks
  call check 'put "'task'" with priority' priority, VUMOPut('DOCWORK', '', task, priority), 0
end

/* First only the urgent tasks, priority 03 or better, without waiting. */
order = ''
do forever
  code = VUMOReceive('DOCWORK', '', 0, 'task', 100, , '03', 'LE', 'priority', 2)
  if code = 7 then leave
  call check 'urgent:' priority task, code, 0
  order = order'/'task
end
/* Then everything else, most urgent first. */
do forever
  code = VUMOReceive('DOCWORK', '', 0, 'task', 100, , '00', 'GE', 'priority', 2)
  if code = 7 then leave
  call check 'later:' priority task, code, 0
  order = order'/'task
end
call check 'delete DOCWORK', VUMODelete('DOCWORK'), 0
if order \== '/restart server/call operator/rebuild index/renew certificate/tidy logs' then exit 1
exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
