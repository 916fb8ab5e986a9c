// The pieces every SQL text of the server's schema is written with
// (queries.cpp, claims_sql.cpp): functions with a fixed search path, and
// the qualified ones of the hot paths, and the access rule they share.
#ifndef VUMO_DQAPI_POSTGRES_SQL_TEXT_H
#define VUMO_DQAPI_POSTGRES_SQL_TEXT_H

#define FUNCTION(signature, returns) \
    "CREATE OR REPLACE FUNCTION " signature " RETURNS " returns \
    " LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $f$"
#define END_FUNCTION " END $f$;"

// The queue's row for an access decision: v_ok is whether session_user may
// use it, and FOUND whether it exists.
#define CHECK_ACCESS(columns, into) \
    " SELECT q.shared OR q.owner = session_user::text, q.owner" columns \
    " INTO v_ok, v_owner" into " FROM dq_queues q WHERE q.id = p_id;"
#define REFUSE_OTHERS \
    " IF NOT v_ok THEN RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege'," \
    "  MESSAGE = 'the queue is private to role ' || v_owner; END IF;"

/*
** Qualified functions. A function with a fixed search path pays for it on
** every call (the setting is made and undone each time: 5 to 7 us of a send
** of about 120 us on loopback, measured beside the same function without
** it). The hot paths go without one; they then run in the caller's search
** path, which the caller controls (a schema of its own first, pg_temp first
** for tables and types), so every name in them is written so that no path
** can change what it means: tables as @. (replaced by our schema when made),
** functions, types and operators under pg_catalog, the rest SQL keywords
** that the parser itself maps to pg_catalog (session_user, extract, bigint,
** boolean, CASE, IS NULL, AND). To change one, keep to that, and keep its
** test of a hostile search path (pg_access_test.cpp) in step.
*/
#define QUALIFIED_FUNCTION(signature, returns) \
    "DO $q$ BEGIN EXECUTE pg_catalog.replace($b$" \
    "CREATE OR REPLACE FUNCTION @." signature " RETURNS " returns \
    " LANGUAGE plpgsql SECURITY DEFINER AS $f$"
#define END_QUALIFIED_FUNCTION \
    " END $f$;$b$, '@.', pg_catalog.quote_ident(pg_catalog.current_schema()) || '.'); END $q$;"
#define OP(o) "OPERATOR(pg_catalog." o ")"
#define EQ OP("=")

#endif  // VUMO_DQAPI_POSTGRES_SQL_TEXT_H
