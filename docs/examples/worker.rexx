/* A worker that waits for entries. Run without arguments, this procedure
   creates the queue DOCJOBS, starts a copy of itself as the producer in a
   second process, and works: each receive waits up to 30 seconds for the
   next job, and the entry STOP ends the work. */
parse arg role
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
if role = 'producer' then signal producer

call check 'create DOCJOBS', VUMOCreate('DOCJOBS', '', 200, 0, 0, 1, 1, 'jobs for the worker'), 0
parse source . . me
address system 'regina "'me'" producer &'

done = 0
do forever
  code = VUMOReceive('DOCJOBS', '', 30, 'job', 200, 'info')
  if code \= 0 then call check 'wait for a job', code, 0
  if job == 'STOP' then leave
  parse var info . 11 pid 21 .
  say 'worker: "'job'" from process' pid+0
  done = done + 1
end
say 'worker: stopped after' done 'jobs'
call check 'delete DOCJOBS', VUMODelete('DOCJOBS'), 0
if done \= 3 then exit 1
exit 0

/* The producer: three jobs, then STOP. */
producer:
  do i = 1 to 3
    call check 'producer: send job' i, VUMOSend('DOCJOBS', '', 'job' i), 0
  end
  call check 'producer: send STOP', VUMOSend('DOCJOBS', '', 'STOP'), 0
  exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
