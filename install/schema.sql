-- Register database of the Orvane Center authorization server.
--
-- Created once by the installation; the servers open it read-write and never
-- create it. Conventions:
--   * text keys are NOT NULL PRIMARY KEY; every other column may be NULL (an
--     absent field), and flags default to false;
--   * flags are BOOLEAN (stored as the integers 0 and 1);
--   * date-times are TEXT in the register form "YYYY-MM-DD HH:MM:SS[.fff]"
--     (the certificate tables use "YYYY-MM-DDTHH:MM:SS");
--   * ports and protocol numbers are INTEGER.
-- Rows are never deleted: `revoked` marks a row as withdrawn.
-- Link rows refer to their two sides by identifier without foreign keys: the
-- API stores the identifiers as the caller gave them.

BEGIN;

-- Accounts, groups and roles.

CREATE TABLE user (
    uuid            TEXT NOT NULL PRIMARY KEY,
    login_id        TEXT,
    user_name       TEXT,
    password_hash   TEXT,
    description     TEXT,
    created_at      TEXT,
    updated_at      TEXT,
    valid_from      TEXT,
    valid_to        TEXT,
    revoked         BOOLEAN DEFAULT FALSE
);
CREATE INDEX user_login_id ON user (login_id);

CREATE TABLE user_group (
    uuid            TEXT NOT NULL PRIMARY KEY,
    user_group_id   TEXT,
    user_group_name TEXT,
    description     TEXT,
    created_at      TEXT,
    updated_at      TEXT,
    valid_from      TEXT,
    valid_to        TEXT,
    revoked         BOOLEAN DEFAULT FALSE
);

-- A role is keyed by the identifier its creator chooses; it has no validity period.
CREATE TABLE role (
    id              TEXT NOT NULL PRIMARY KEY,
    role_name       TEXT,
    description     TEXT,
    created_at      TEXT,
    updated_at      TEXT,
    revoked         BOOLEAN DEFAULT FALSE
);

CREATE TABLE user_to_user_group (
    uuid            TEXT NOT NULL PRIMARY KEY,
    user_uuid       TEXT,
    user_group_uuid TEXT,
    created_at      TEXT,
    updated_at      TEXT,
    revoked         BOOLEAN DEFAULT FALSE
);
CREATE INDEX user_to_user_group_user ON user_to_user_group (user_uuid, user_group_uuid);

CREATE TABLE user_group_to_role (
    uuid            TEXT NOT NULL PRIMARY KEY,
    user_group_uuid TEXT,
    role_id         TEXT,
    created_at      TEXT,
    updated_at      TEXT,
    revoked         BOOLEAN DEFAULT FALSE
);
CREATE INDEX user_group_to_role_group ON user_group_to_role (user_group_uuid, role_id);

-- Ends, edges and channel authorizations.

CREATE TABLE end (
    uuid            TEXT NOT NULL PRIMARY KEY,
    end_name        TEXT,
    name_confirmed  BOOLEAN DEFAULT FALSE,
    description     TEXT,
    created_at      TEXT,
    updated_at      TEXT,
    valid_from      TEXT,
    valid_to        TEXT,
    revoked         BOOLEAN DEFAULT FALSE
);

CREATE TABLE end_group (
    uuid            TEXT NOT NULL PRIMARY KEY,
    end_group_id    TEXT,
    end_group_name  TEXT,
    description     TEXT,
    created_at      TEXT,
    updated_at      TEXT,
    valid_from      TEXT,
    valid_to        TEXT,
    revoked         BOOLEAN DEFAULT FALSE
);

CREATE TABLE end_to_end_group (
    uuid            TEXT NOT NULL PRIMARY KEY,
    end_uuid        TEXT,
    end_group_uuid  TEXT,
    created_at      TEXT,
    updated_at      TEXT,
    revoked         BOOLEAN DEFAULT FALSE
);
CREATE INDEX end_to_end_group_end ON end_to_end_group (end_uuid, end_group_uuid);

CREATE TABLE edge (
    uuid                     TEXT NOT NULL PRIMARY KEY,
    edge_name                TEXT,
    name_confirmed           BOOLEAN DEFAULT FALSE,
    description              TEXT,
    edge_address_or_hostname TEXT,
    edge_port                INTEGER,
    created_at               TEXT,
    updated_at               TEXT,
    valid_from               TEXT,
    valid_to                 TEXT,
    revoked                  BOOLEAN DEFAULT FALSE
);

CREATE TABLE channel_authorization (
    uuid                 TEXT NOT NULL PRIMARY KEY,
    channel_name         TEXT,
    client               TEXT,
    user                 TEXT,
    resource             TEXT,
    protocol             INTEGER,
    destination_port     INTEGER,
    description          TEXT,
    created_at           TEXT,
    updated_at           TEXT,
    valid_from           TEXT,
    valid_to             TEXT,
    revoked              BOOLEAN DEFAULT FALSE,
    authorized_by        TEXT,
    authorizer_signature TEXT
);
CREATE INDEX channel_authorization_client ON channel_authorization (client);
CREATE INDEX channel_authorization_resource ON channel_authorization (resource);

-- Certificate authority. Private keys of issued certificates are never stored.

CREATE TABLE authority (
    uuid            TEXT NOT NULL PRIMARY KEY,
    common_name     TEXT,
    algorithm       TEXT,
    private_key     TEXT,
    certificate     TEXT,
    serial_number   TEXT,
    valid_from      TEXT,
    valid_to        TEXT,
    revoked         BOOLEAN DEFAULT FALSE,
    created_at      TEXT,
    created_by      TEXT,
    revoked_at      TEXT,
    revoked_by      TEXT,
    previous_uuid   TEXT
);

CREATE TABLE client_certificate (
    uuid            TEXT NOT NULL PRIMARY KEY,
    authority_uuid  TEXT,
    common_name     TEXT,
    algorithm       TEXT,
    certificate     TEXT,
    serial_number   TEXT,
    valid_from      TEXT,
    valid_to        TEXT,
    revoked         BOOLEAN DEFAULT FALSE,
    created_at      TEXT,
    created_by      TEXT,
    previous_uuid   TEXT
);
CREATE INDEX client_certificate_common_name ON client_certificate (common_name);

CREATE TABLE server_certificate (
    uuid            TEXT NOT NULL PRIMARY KEY,
    authority_uuid  TEXT,
    common_name     TEXT,
    algorithm       TEXT,
    certificate     TEXT,
    serial_number   TEXT,
    valid_from      TEXT,
    valid_to        TEXT,
    revoked         BOOLEAN DEFAULT FALSE,
    created_at      TEXT,
    created_by      TEXT,
    previous_uuid   TEXT
);
CREATE INDEX server_certificate_common_name ON server_certificate (common_name);

COMMIT;
