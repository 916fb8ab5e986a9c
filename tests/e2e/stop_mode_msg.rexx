/* e2e stop_mode_msg: VUMOSetMode, VUMOStop and VUMOGetMsg against the real
   engine. The second switch turns an empty receive into 0 with empty data,
   modes belong to one system, a stopped connection reopens on the next
   call, and messages name what failed, last until the next failure, stay
   within 256 bytes and never show a password. */
failures = 0
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
call loadCodes
home = value('DQAPI_HOME', , 'ENVIRONMENT')
call lineout home'/systems', 'OTHER   sqlite:'home'/other.db'
call lineout home'/systems', 'PGSYS   postgresql://dqtest:s3cretPW@127.0.0.1:1/queues'
call lineout home'/systems'

call VUMOCreate 'M_Q', '', 100, 0, 0, 0, 1
call VUMOCreate 'M_Q', 'OTHER', 100, 0, 0, 0, 1
call VUMOCreate 'M_K', '', 100, , 0, 0, 1, , 2

/* Second switch off: an empty receive gives 0 and empty data. */
call check 'second switch off', VUMOSetMode('', , 0), 0
data = 'before'
call check 'empty receive with the switch off', VUMOReceive('M_Q', '', 0, 'data', 100), 0
call check 'empty data', data, ''
data = 'before'
call check 'empty keyed receive with the switch off',,
           VUMOReceive('M_K', '', 0, 'data', 100, , 'AA', 'EQ'), 0
call check 'empty keyed data', data, ''
call VUMOSend 'M_Q', '', 'real'
call check 'an entry still comes', VUMOReceive('M_Q', '', 0, 'data', 100), 0
call check 'real data', data, 'real'
/* The mode is per system: OTHER keeps the default. */
call check 'OTHER still reports no entry', VUMOReceive('M_Q', 'OTHER', 0, 'data', 100), kNoEntry
/* First switch on (durable) leaves the second as it is. */
call check 'first switch on, second unchanged', VUMOSetMode('', 1), 0
call check 'still 0 when empty', VUMOReceive('M_Q', '', 0, 'data', 100), 0
call check 'durable send', VUMOSend('M_Q', '', 'durable'), 0
call check 'durable put', VUMOPut('M_Q', '', 'durable too'), 0
call VUMOClear 'M_Q'
call check 'both switches set at once', VUMOSetMode('', 0, 1), 0
call check 'second switch on again', VUMOReceive('M_Q', '', 0, 'data', 100), kNoEntry
call check 'setting on OTHER', VUMOSetMode('OTHER', , 0), 0
call check 'OTHER now gives 0', VUMOReceive('M_Q', 'OTHER', 0, 'data', 100), 0
call check 'default unchanged by OTHER', VUMOReceive('M_Q', '', 0, 'data', 100), kNoEntry
call check 'mode on an unknown system', VUMOSetMode('NOSUCH', 1), kUnknownSystem

call refused "VUMOSetMode()"
call refused "VUMOSetMode('')"
call refused "VUMOSetMode('', -1, -1)"
call refused "VUMOSetMode('', , )"
call refused "VUMOSetMode('', 1, 1, 1)"
call refused "VUMOSetMode('SYSTEM789', 1)"

/* Stop closes the connection; the next call opens it again and finds
   the queues and entries where they were. */
call VUMOSend 'M_Q', '', 'across stop'
call check 'stop the default system', VUMOStop(), 0
call check 'query after stop', VUMOQuery('M_Q'), 0
call check 'stop again with a name', VUMOStop(''), 0
call check 'receive after stop', VUMOReceive('M_Q', '', 0, 'data', 100), 0
call check 'entry across stop', data, 'across stop'
call check 'stop OTHER', VUMOStop('OTHER'), 0
call check 'OTHER after stop', VUMOQuery('M_Q', 'OTHER'), 0
call check 'stop twice', VUMOStop() VUMOStop(), '0 0'
call check 'send after stop', VUMOSend('M_Q', '', 'x'), 0
call VUMOClear 'M_Q'

call refused "VUMOStop('', '')"
call refused "VUMOStop('SYSTEM789')"

/* Messages: one per system, kept until the next failure on that system. */
call check 'fail on default', VUMOQuery('M_GHOST1'), kNoQueue
first = VUMOGetMsg()
call check 'message names the queue', pos('M_GHOST1', first) > 0, 1
call check 'message at most 256 bytes', length(first) <= 256, 1
call check 'same message with an empty name', VUMOGetMsg(''), first
call check 'a success in between', VUMOQuery('M_Q'), 0
call check 'message kept after success', VUMOGetMsg(), first
call check 'fail on OTHER', VUMOQuery('M_GHOST2', 'OTHER'), kNoQueue
call check 'OTHER has its own message', pos('M_GHOST2', VUMOGetMsg('OTHER')) > 0, 1
call check 'default message unchanged', VUMOGetMsg(), first
call check 'next failure replaces it', VUMOSend('M_GHOST3', '', 'x'), kNoQueue
call check 'new message', pos('M_GHOST3', VUMOGetMsg()) > 0, 1
call check 'longest names', VUMOQuery('Q23456789012345678901', 'OTHER'), kNoQueue
call check 'message within 256 bytes', length(VUMOGetMsg('OTHER')) <= 256, 1

/* A system whose server cannot be reached: a code, and a message that
   keeps the password to itself. */
code = VUMOQuery('M_Q', 'PGSYS')
call check 'unreachable server fails', code \= 0, 1
message = VUMOGetMsg('PGSYS')
call check 'message says something', length(message) > 0, 1
call check 'message names the system', pos('PGSYS', message) > 0, 1
call check 'no password in the message', pos('s3cretPW', message), 0
call check 'unknown system fails', VUMOQuery('M_Q', 'NOSUCH'), kUnknownSystem
call check 'message names the unknown system', pos('NOSUCH', VUMOGetMsg('NOSUCH')) > 0, 1

call refused "VUMOGetMsg('', '')"
call refused "VUMOGetMsg('SYSTEM789')"

call check 'delete M_Q', VUMODelete('M_Q'), 0
call check 'delete M_K', VUMODelete('M_K'), 0
call check 'delete M_Q on OTHER', VUMODelete('M_Q', 'OTHER'), 0
exit failures
