-- Seed rows of a new register database: the roles the API checks and the
-- console administrators' user group, which holds every console role.
-- Times are the installation time in the register form (UTC).

BEGIN;

INSERT INTO role (id, role_name, description, created_at, revoked) VALUES
    ('console-access',    'Console access',    'Signs in to the management console',    strftime('%Y-%m-%d %H:%M:%S', 'now'), FALSE),
    ('user-operation',    'User operation',    'Manages users, user groups and roles',  strftime('%Y-%m-%d %H:%M:%S', 'now'), FALSE),
    ('end-operation',     'End operation',     'Manages ends and end groups',           strftime('%Y-%m-%d %H:%M:%S', 'now'), FALSE),
    ('edge-operation',    'Edge operation',    'Manages edges',                         strftime('%Y-%m-%d %H:%M:%S', 'now'), FALSE),
    ('channel-operation', 'Channel operation', 'Manages channel authorizations',        strftime('%Y-%m-%d %H:%M:%S', 'now'), FALSE),
    ('end',               'End',               'Held by registered ends',               strftime('%Y-%m-%d %H:%M:%S', 'now'), FALSE),
    ('edge',              'Edge',              'Held by registered edges',              strftime('%Y-%m-%d %H:%M:%S', 'now'), FALSE);

INSERT INTO user_group (uuid, user_group_id, user_group_name, description, created_at, valid_from, valid_to, revoked)
VALUES ('console-admin.user-group.orvane.local', 'console-admin', 'Console administrators',
        'Administrators of the management console', strftime('%Y-%m-%d %H:%M:%S', 'now'), NULL, NULL, FALSE);

INSERT INTO user_group_to_role (uuid, user_group_uuid, role_id, created_at, revoked)
SELECT 'console-admin.' || id || '.user-group-to-role.orvane.local', 'console-admin.user-group.orvane.local', id,
       strftime('%Y-%m-%d %H:%M:%S', 'now'), FALSE
FROM role
WHERE id IN ('console-access', 'user-operation', 'end-operation', 'edge-operation', 'channel-operation');

COMMIT;
