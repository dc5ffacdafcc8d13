// An independent end-to-end encryption peer for the integration tests: one Matrix device whose
// cryptography is the published matrix-sdk-crypto OlmMachine, not ours, talking to the fixture
// homeserver over HTTPS. A test drives it over stdin/stdout, one JSON object per line:
//
//   -> {"id": 1, "op": "sign_in", "base_url": "https://127.0.0.1:4433", "ca_file": "ca.pem",
//       "user": "bob", "password": "..."}
//   <- {"id": 1, "ok": true, "user_id": "@bob:localhost", "device_id": "...", ...}
//
// Operations: sign_in, create_room, join, send (with hold_keys), release_keys, messages,
// decrypt_event, to_device, send_to_device, devices, sync, backup_create, backup_restore,
// sign_out, quit; and for SAS verification: verify_request, verification, verify_step,
// device_verified. A failure answers
// {"id", "ok": false, "error"}; the peer goes on reading. Nothing secret (the access token, the
// password) is written out.
import { createCipheriv, createHmac, hkdfSync, webcrypto } from "node:crypto";
import { readFileSync } from "node:fs";
import https from "node:https";
import readline from "node:readline";

// Node 18 has Web Crypto only as a module; the OlmMachine takes its randomness from the global.
if (!globalThis.crypto) globalThis.crypto = webcrypto;

const sdk = await import("@matrix-org/matrix-sdk-crypto-wasm");
await sdk.initAsync();

const v3 = "/_matrix/client/v3";
const syncPath = "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync";
const debug = process.env.PEER_DEBUG ? (...args) => console.error("[peer]", ...args) : () => {};

class HttpError extends Error {
    constructor(method, path, status, body) {
        super(`${method} ${path.split("?")[0]} answered ${status}: ${body.slice(0, 300)}`);
        this.status = status;
    }
}

const peer = {
    baseUrl: null,
    agent: null,
    accessToken: null,
    userId: null,
    deviceId: null,
    machine: null,
    pos: null,
    toDeviceSince: null,
    rooms: new Map(), // room ID -> room record
    txn: 0,
    heldKeys: [], // room key shares not sent yet
    toDeviceEvents: [], // to-device events other than room keys, as they came
};

function room(roomId) {
    let record = peer.rooms.get(roomId);
    if (!record) {
        record = {
            members: new Map(), // user ID -> membership
            encryption: null, // the m.room.encryption content
            historyVisibility: "shared",
            timeline: [], // message events in order: {event, result}
            seen: new Set(),
        };
        peer.rooms.set(roomId, record);
    }
    return record;
}

function request(method, path, body, { timeoutMs = 30000 } = {}) {
    const payload = body === undefined ? undefined : Buffer.from(body);
    const url = new URL(peer.baseUrl + path);
    const headers = { Accept: "application/json" };
    if (payload) {
        headers["Content-Type"] = "application/json";
        headers["Content-Length"] = payload.length;
    }
    if (peer.accessToken) headers.Authorization = `Bearer ${peer.accessToken}`;
    return new Promise((resolve, reject) => {
        const req = https.request(
            url,
            { method, headers, agent: peer.agent, timeout: timeoutMs },
            (res) => {
                const chunks = [];
                res.on("data", (chunk) => chunks.push(chunk));
                res.on("end", () => {
                    const text = Buffer.concat(chunks).toString("utf8");
                    if (res.statusCode >= 200 && res.statusCode < 300) resolve(text);
                    else reject(new HttpError(method, path, res.statusCode, text));
                });
                res.on("error", reject);
            },
        );
        req.on("timeout", () => req.destroy(new Error(`${method} ${path} timed out`)));
        req.on("error", reject);
        if (payload) req.write(payload);
        req.end();
    });
}

async function requestJson(method, path, body, options) {
    const text = await request(method, path, body === undefined ? undefined : JSON.stringify(body), options);
    return JSON.parse(text);
}

const segment = encodeURIComponent;

// Sends whatever the machine asks for and tells it the answers, until it asks for nothing.
async function flushOutgoing() {
    for (let round = 0; round < 20; round++) {
        const requests = await peer.machine.outgoingRequests();
        if (requests.length === 0) return;
        for (const r of requests) await sendMachineRequest(r);
    }
    throw new Error("the crypto machine kept asking for requests");
}

async function sendMachineRequest(r) {
    const T = sdk.RequestType;
    let answer;
    switch (r.type) {
        case T.KeysUpload:
            answer = await request("POST", `${v3}/keys/upload`, r.body);
            break;
        case T.KeysQuery:
            answer = await request("POST", `${v3}/keys/query`, r.body);
            break;
        case T.KeysClaim:
            answer = await request("POST", `${v3}/keys/claim`, r.body);
            break;
        case T.ToDevice:
            answer = await request(
                "PUT",
                `${v3}/sendToDevice/${segment(r.event_type)}/${segment(r.txn_id)}`,
                r.body,
            );
            break;
        case T.RoomMessage:
            answer = await request(
                "PUT",
                `${v3}/rooms/${segment(r.room_id)}/send/${segment(r.event_type)}/${segment(r.txn_id)}`,
                r.body,
            );
            break;
        case T.KeysBackup:
            answer = await request(
                "PUT",
                `${v3}/room_keys/keys?version=${segment(r.version)}`,
                r.body,
            );
            break;
        case T.SignatureUpload:
            answer = await request("POST", `${v3}/keys/signatures/upload`, r.body);
            break;
        default:
            throw new Error(`unexpected request type ${r.type}`);
    }
    debug("sent request", r.type);
    await peer.machine.markRequestAsSent(r.id, r.type, answer);
}

function applyStateEvent(record, event) {
    if (event.state_key === undefined) return;
    switch (event.type) {
        case "m.room.member":
            record.members.set(event.state_key, event.content?.membership ?? "leave");
            break;
        case "m.room.encryption":
            // Once encrypted, always encrypted: a later change never turns it off.
            if (event.content?.algorithm) record.encryption = event.content;
            break;
        case "m.room.history_visibility":
            record.historyVisibility = event.content?.history_visibility ?? "shared";
            break;
    }
}

async function syncOnce(timeoutMs = 0) {
    const body = {
        lists: {
            all: {
                ranges: [[0, 999]],
                timeline_limit: 1000,
                required_state: [["*", "*"]],
            },
        },
        extensions: {
            to_device: { enabled: true, ...(peer.toDeviceSince ? { since: peer.toDeviceSince } : {}) },
            e2ee: { enabled: true },
        },
    };
    let path = `${syncPath}?timeout=${timeoutMs}`;
    if (peer.pos) path += `&pos=${segment(peer.pos)}`;
    let answer;
    try {
        answer = await requestJson("POST", path, body, { timeoutMs: timeoutMs + 30000 });
    } catch (error) {
        if (error instanceof HttpError && error.status === 400 && /M_UNKNOWN_POS/.test(error.message)) {
            peer.pos = null;
            return syncOnce(0);
        }
        throw error;
    }

    const extensions = answer.extensions ?? {};
    const toDevice = extensions.to_device?.events ?? [];
    const e2ee = extensions.e2ee;
    const changed = (e2ee?.device_lists?.changed ?? []).map((u) => new sdk.UserId(u));
    const left = (e2ee?.device_lists?.left ?? []).map((u) => new sdk.UserId(u));
    const counts = new Map(Object.entries(e2ee?.device_one_time_keys_count ?? {}));
    const unusedFallback = e2ee ? new Set(e2ee.device_unused_fallback_key_types ?? []) : undefined;
    const processed = await peer.machine.receiveSyncChangesMsc4186(
        JSON.stringify(toDevice),
        new sdk.DeviceLists(changed, left),
        counts,
        unusedFallback,
    );
    for (const item of processed) {
        const raw = JSON.parse(item.rawEvent);
        const kinds = sdk.ProcessedToDeviceEventType;
        const decrypted = item.type === kinds.Decrypted;
        // Room keys are the machine's own business; the rest is kept for the test to read.
        if (raw.type === "m.room_key" || raw.type === "m.dummy") continue;
        peer.toDeviceEvents.push({
            type: raw.type,
            sender: raw.sender,
            content: raw.content,
            decrypted,
            ...(decrypted ? { sender_curve25519: item.encryptionInfo.senderCurve25519Key } : {}),
            ...(item.type === kinds.UnableToDecrypt ? { undecryptable: true } : {}),
        });
    }
    debug("to-device", toDevice.length, "processed", processed.length);
    if (extensions.to_device?.next_batch) peer.toDeviceSince = extensions.to_device.next_batch;

    for (const [roomId, result] of Object.entries(answer.rooms ?? {})) {
        const record = room(roomId);
        for (const event of result.required_state ?? []) applyStateEvent(record, event);
        for (const event of result.timeline ?? []) {
            applyStateEvent(record, event);
            if (event.state_key !== undefined || record.seen.has(event.event_id)) continue;
            if (event.type === "m.room.encrypted" || event.type === "m.room.message") {
                record.seen.add(event.event_id);
                record.timeline.push({ event, result: null });
            }
        }
        if (result.membership) record.members.set(peer.userId, result.membership);
    }
    peer.pos = answer.pos;
    await flushOutgoing();
    await decryptPending();
}

// Tries every message not yet readable: a room key may have come since the last try.
async function decryptPending() {
    const settings = new sdk.DecryptionSettings(sdk.TrustRequirement.Untrusted);
    for (const [roomId, record] of peer.rooms) {
        for (const entry of record.timeline) {
            if (entry.result && entry.result.body !== undefined) continue;
            const { event } = entry;
            if (event.type === "m.room.message") {
                entry.result = { body: event.content?.body ?? "", encrypted: false };
                continue;
            }
            try {
                const decrypted = await peer.machine.decryptRoomEvent(
                    JSON.stringify(event),
                    new sdk.RoomId(roomId),
                    settings,
                );
                const clear = JSON.parse(decrypted.event);
                entry.result = { body: clear.content?.body ?? "", encrypted: true };
            } catch (error) {
                entry.result = { error: String(error?.message ?? error) };
            }
        }
    }
}

function membersToEncryptFor(record) {
    const users = [];
    for (const [userId, membership] of record.members) {
        if (membership === "join") users.push(userId);
        else if (membership === "invite" && record.historyVisibility !== "joined") users.push(userId);
    }
    return users;
}

function encryptionSettings(record) {
    const settings = new sdk.EncryptionSettings();
    const content = record.encryption ?? {};
    if (Number.isInteger(content.rotation_period_msgs))
        settings.rotationPeriodMessages = BigInt(content.rotation_period_msgs);
    if (Number.isInteger(content.rotation_period_ms))
        settings.rotationPeriod = BigInt(content.rotation_period_ms) * 1000n;
    const visibility = {
        invited: sdk.HistoryVisibility.Invited,
        joined: sdk.HistoryVisibility.Joined,
        shared: sdk.HistoryVisibility.Shared,
        world_readable: sdk.HistoryVisibility.WorldReadable,
    }[record.historyVisibility];
    if (visibility !== undefined) settings.historyVisibility = visibility;
    // The devices in these tests are never verified; they must all get the key.
    settings.sharingStrategy = sdk.CollectStrategy.allDevices();
    return settings;
}

async function sendMessage(roomId, body, holdKeys) {
    await syncOnce(0);
    const record = room(roomId);
    const content = { msgtype: "m.text", body };
    const txnId = `peer${Date.now()}-${++peer.txn}`;
    if (!record.encryption) {
        const answer = await requestJson(
            "PUT",
            `${v3}/rooms/${segment(roomId)}/send/m.room.message/${txnId}`,
            content,
        );
        return answer.event_id;
    }
    const members = membersToEncryptFor(record);
    // The machine takes ownership of the identifiers it is given: each call gets new ones.
    const users = () => members.map((u) => new sdk.UserId(u));
    await peer.machine.updateTrackedUsers(users());
    await flushOutgoing(); // the key queries for users not tracked before
    const claim = await peer.machine.getMissingSessions(users());
    if (claim) await sendMachineRequest(claim);
    const shares = await peer.machine.shareRoomKey(new sdk.RoomId(roomId), users(), encryptionSettings(record));
    // Held back on request, so a test can make the room key arrive after the message.
    if (holdKeys) peer.heldKeys.push(...shares);
    else for (const toDevice of shares) await sendMachineRequest(toDevice);
    const encrypted = await peer.machine.encryptRoomEvent(
        new sdk.RoomId(roomId),
        "m.room.message",
        JSON.stringify(content),
    );
    const answer = await request(
        "PUT",
        `${v3}/rooms/${segment(roomId)}/send/m.room.encrypted/${txnId}`,
        encrypted,
    );
    return JSON.parse(answer).event_id;
}

function messagesOf(roomId) {
    return room(roomId).timeline.map(({ event, result }) => ({
        event_id: event.event_id,
        sender: event.sender,
        type: event.type,
        ...(event.content?.session_id ? { session_id: event.content.session_id } : {}),
        ...(result ?? { error: "not tried" }),
    }));
}

// Secret storage read the way the key backup module and the secrets module describe it, with
// Node's own crypto: base58 recovery key, HKDF-SHA-256, AES-CTR and HMAC-SHA-256.
const base58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

function decodeRecoveryKey(text) {
    let n = 0n;
    for (const c of text.replace(/\s/g, "")) {
        const digit = base58Alphabet.indexOf(c);
        if (digit < 0) throw new Error("the recovery key is not base58");
        n = n * 58n + BigInt(digit);
    }
    const bytes = [];
    while (n > 0n) {
        bytes.unshift(Number(n & 0xffn));
        n >>= 8n;
    }
    const parity = bytes.reduce((a, b) => a ^ b, 0);
    if (bytes.length !== 35 || bytes[0] !== 0x8b || bytes[1] !== 0x01 || parity !== 0)
        throw new Error("the recovery key does not check out");
    return Buffer.from(bytes.slice(2, 34));
}

function fromBase64(text) {
    return Buffer.from(text, "base64");
}

function secretKeys(key, name) {
    const derived = Buffer.from(hkdfSync("sha256", key, Buffer.alloc(32), Buffer.from(name), 64));
    return { aes: derived.subarray(0, 32), mac: derived.subarray(32) };
}

function aesCtr(key, iv, data) {
    const cipher = createCipheriv("aes-256-ctr", key, iv);
    return Buffer.concat([cipher.update(data), cipher.final()]);
}

function accountData(type) {
    return requestJson("GET", `${v3}/user/${segment(peer.userId)}/account_data/${segment(type)}`);
}

async function readSecret(key, keyId, name) {
    const encrypted = (await accountData(name)).encrypted?.[keyId];
    if (!encrypted) throw new Error(`${name} is not in secret storage`);
    const { aes, mac } = secretKeys(key, name);
    const ciphertext = fromBase64(encrypted.ciphertext);
    const expected = createHmac("sha256", mac).update(ciphertext).digest();
    if (!expected.equals(fromBase64(encrypted.mac))) throw new Error(`${name}: MAC mismatch`);
    return aesCtr(aes, fromBase64(encrypted.iv), ciphertext).toString("utf8");
}

// The backup decryption key from secret storage opened with a recovery key.
async function backupKeyFromRecoveryKey(recoveryKey) {
    const key = decodeRecoveryKey(recoveryKey);
    const keyId = (await accountData("m.secret_storage.default_key")).key;
    const description = await accountData(`m.secret_storage.key.${keyId}`);
    if (description.algorithm !== "m.secret_storage.v1.aes-hmac-sha2")
        throw new Error(`secret storage key of algorithm ${description.algorithm}`);
    const check = secretKeys(key, "");
    const zeros = aesCtr(check.aes, fromBase64(description.iv), Buffer.alloc(32));
    const mac = createHmac("sha256", check.mac).update(zeros).digest();
    if (!mac.equals(fromBase64(description.mac))) throw new Error("the recovery key does not fit");
    return sdk.BackupDecryptionKey.fromBase64(await readSecret(key, keyId, "m.megolm_backup.v1"));
}

const operations = {
    // A new backup version with a fresh key; the room keys the machine holds go up at once.
    // Answers the version and the decryption key (base64), for a test to hand on.
    async backup_create() {
        const key = sdk.BackupDecryptionKey.createRandomKey();
        const publicKey = key.megolmV1PublicKey.publicKeyBase64;
        const signatures = JSON.parse(
            (await peer.machine.sign(JSON.stringify({ public_key: publicKey }))).asJSON(),
        );
        const { version } = await requestJson("POST", `${v3}/room_keys/version`, {
            algorithm: "m.megolm_backup.v1.curve25519-aes-sha2",
            auth_data: { public_key: publicKey, signatures },
        });
        await peer.machine.saveBackupDecryptionKey(key, version);
        await peer.machine.enableBackupV1(publicKey, version);
        let uploaded = 0;
        for (;;) {
            const backup = await peer.machine.backupRoomKeys();
            if (!backup) break;
            for (const room of Object.values(JSON.parse(backup.body).rooms ?? {}))
                uploaded += Object.keys(room.sessions ?? {}).length;
            await sendMachineRequest(backup);
        }
        return { version, key: key.toBase64(), uploaded };
    },

    // Restores every room key of the latest backup, with the decryption key given or the one a
    // recovery key opens in secret storage.
    async backup_restore(command) {
        const key = command.recovery_key
            ? await backupKeyFromRecoveryKey(command.recovery_key)
            : sdk.BackupDecryptionKey.fromBase64(command.key);
        const info = await requestJson("GET", `${v3}/room_keys/version`);
        if (info.auth_data?.public_key !== key.megolmV1PublicKey.publicKeyBase64)
            throw new Error("the latest backup is not this key's");
        const all = await requestJson("GET", `${v3}/room_keys/keys?version=${segment(info.version)}`);
        const rooms = new Map();
        for (const [roomId, { sessions }] of Object.entries(all.rooms ?? {})) {
            const byId = new Map();
            for (const [sessionId, data] of Object.entries(sessions ?? {})) {
                const { ephemeral, mac, ciphertext } = data.session_data;
                byId.set(sessionId, JSON.parse(key.decryptV1(ephemeral, mac, ciphertext)));
            }
            rooms.set(new sdk.RoomId(roomId), byId);
        }
        const result = await peer.machine.importBackedUpRoomKeys(rooms, undefined, info.version);
        await decryptPending();
        return { imported: result.importedCount, total: result.totalCount };
    },

    // Makes the account's cross-signing keys on this device and publishes them, this device
    // signed with them.
    async bootstrap_cross_signing() {
        const made = await peer.machine.bootstrapCrossSigning(true);
        if (made.uploadKeysRequest) await sendMachineRequest(made.uploadKeysRequest);
        await request("POST", `${v3}/keys/device_signing/upload`, made.uploadSigningKeysRequest.body);
        await request("POST", `${v3}/keys/signatures/upload`, made.uploadSignaturesRequest.body);
        await flushOutgoing();
        return {};
    },

    async sign_in(command) {
        peer.baseUrl = command.base_url.replace(/\/$/, "");
        peer.agent = new https.Agent({
            keepAlive: true,
            ...(command.ca_file ? { ca: readFileSync(command.ca_file) } : {}),
        });
        const login = {
            type: "m.login.password",
            identifier: { type: "m.id.user", user: command.user },
            password: command.password,
        };
        if (command.device_id) login.device_id = command.device_id;
        const answer = await requestJson("POST", `${v3}/login`, login);
        peer.accessToken = answer.access_token;
        peer.userId = answer.user_id;
        peer.deviceId = answer.device_id;
        peer.machine = await sdk.OlmMachine.initialize(
            new sdk.UserId(peer.userId),
            new sdk.DeviceId(peer.deviceId),
        );
        await flushOutgoing(); // device keys and one-time keys go up at once
        const keys = peer.machine.identityKeys;
        return {
            user_id: peer.userId,
            device_id: peer.deviceId,
            ed25519: keys.ed25519.toBase64(),
            curve25519: keys.curve25519.toBase64(),
        };
    },

    async create_room(command) {
        const body = { preset: "private_chat", invite: command.invite ?? [] };
        if (command.name) body.name = command.name;
        if (command.encrypted !== false) {
            const encryption = { algorithm: "m.megolm.v1.aes-sha2" };
            if (command.rotation_period_msgs) encryption.rotation_period_msgs = command.rotation_period_msgs;
            if (command.rotation_period_ms) encryption.rotation_period_ms = command.rotation_period_ms;
            body.initial_state = [{ type: "m.room.encryption", state_key: "", content: encryption }];
        }
        const answer = await requestJson("POST", `${v3}/createRoom`, body);
        await syncOnce(0);
        return { room_id: answer.room_id };
    },

    async join(command) {
        const answer = await requestJson("POST", `${v3}/join/${segment(command.room)}`, {});
        await syncOnce(0);
        return { room_id: answer.room_id };
    },

    async send(command) {
        return { event_id: await sendMessage(command.room, command.body, command.hold_keys === true) };
    },

    // Sends the room keys that sends with `hold_keys` kept back.
    async release_keys() {
        const held = peer.heldKeys.splice(0);
        for (const toDevice of held) await sendMachineRequest(toDevice);
        return { sent: held.length };
    },

    // The to-device events that came (Olm ones decrypted) once `count` of them did or the
    // time is up.
    async to_device(command) {
        const deadline = Date.now() + (command.timeout_ms ?? 10000);
        for (;;) {
            await syncOnce(0);
            const left = deadline - Date.now();
            if (peer.toDeviceEvents.length >= (command.count ?? 0) || left <= 0)
                return { events: peer.toDeviceEvents };
            await syncOnce(Math.min(left, 1000));
        }
    },

    // Sends `type` and `content` encrypted over Olm to one device, making a session first.
    async send_to_device(command) {
        const user = new sdk.UserId(command.user);
        await peer.machine.updateTrackedUsers([new sdk.UserId(command.user)]);
        await flushOutgoing();
        const claim = await peer.machine.getMissingSessions([new sdk.UserId(command.user)]);
        if (claim) await sendMachineRequest(claim);
        const device = await peer.machine.getDevice(user, new sdk.DeviceId(command.device));
        if (!device) throw new Error(`no device ${command.device} of ${command.user}`);
        const content = await device.encryptToDeviceEvent(command.type, command.content ?? {});
        const body = { messages: { [command.user]: { [command.device]: JSON.parse(content) } } };
        const txnId = `peer${Date.now()}-${++peer.txn}`;
        await request("PUT", `${v3}/sendToDevice/m.room.encrypted/${txnId}`, JSON.stringify(body));
        return {};
    },

    // Decrypts one event given whole, without syncing: for a device that can no longer sync.
    async decrypt_event(command) {
        try {
            const decrypted = await peer.machine.decryptRoomEvent(
                JSON.stringify(command.event),
                new sdk.RoomId(command.room),
                new sdk.DecryptionSettings(sdk.TrustRequirement.Untrusted),
            );
            return { body: JSON.parse(decrypted.event).content?.body ?? "" };
        } catch (error) {
            return { error: String(error?.message ?? error) };
        }
    },

    // The room's messages once `count` of them are readable or the time is up, each with its
    // body or the reason it could not be decrypted.
    async messages(command) {
        const deadline = Date.now() + (command.timeout_ms ?? 10000);
        const want = command.count ?? 0;
        for (;;) {
            await syncOnce(0);
            const readable = messagesOf(command.room).filter((m) => m.body !== undefined).length;
            const left = deadline - Date.now();
            if (readable >= want || left <= 0) return { messages: messagesOf(command.room) };
            await syncOnce(Math.min(left, 1000));
        }
    },

    // The devices the machine knows of a user, after bringing its lists up to date.
    async devices(command) {
        await peer.machine.updateTrackedUsers([new sdk.UserId(command.user)]);
        await syncOnce(0);
        const devices = await peer.machine.getUserDevices(new sdk.UserId(command.user), 1);
        return {
            devices: devices.devices().map((d) => ({
                device_id: d.deviceId.toString(),
                ed25519: d.ed25519Key?.toBase64(),
                curve25519: d.curve25519Key?.toBase64(),
            })),
        };
    },

    async sync(command) {
        await syncOnce(command.timeout_ms ?? 0);
        return {};
    },

    async sign_out() {
        await request("POST", `${v3}/logout`, "{}");
        peer.accessToken = null;
        return {};
    },

    async quit() {
        setImmediate(() => process.exit(0));
        return {};
    },
};

// ---- SAS verification with decimal numbers, over to-device messages ----

function verificationRequest(command) {
    const request = peer.machine.getVerificationRequest(new sdk.UserId(command.user), command.flow_id);
    if (!request) throw new Error(`no verification ${command.flow_id}`);
    return request;
}

async function sendVerificationMessages(messages) {
    for (const message of [messages].flat()) if (message) await sendMachineRequest(message);
}

function describeVerification(request) {
    const sas = request.getVerification();
    const cancel = request.cancelInfo ?? (sas instanceof sdk.Sas ? sas.cancelInfo() : undefined);
    const state = { phase: request.phase(), we_started: request.weStarted() };
    if (sas instanceof sdk.Sas) {
        const decimals = sas.decimals();
        state.sas = {
            we_started: sas.weStarted(),
            accepted: sas.hasBeenAccepted(),
            decimals: decimals ? Array.from(decimals) : null,
            confirmed: sas.haveWeConfirmed(),
            done: sas.isDone(),
            cancelled: sas.isCancelled(),
        };
    }
    if (cancel) {
        state.cancel_code = cancel.cancelCode();
        state.cancelled_by_us = cancel.cancelledbyUs();
    }
    return state;
}

Object.assign(operations, {
    // Asks one device of a user to verify, offering SAS only: the request's flow ID.
    async verify_request(command) {
        await peer.machine.updateTrackedUsers([new sdk.UserId(command.user)]);
        await flushOutgoing();
        const device = await peer.machine.getDevice(
            new sdk.UserId(command.user),
            new sdk.DeviceId(command.device),
        );
        if (!device) throw new Error(`no device ${command.device} of ${command.user}`);
        const [request, message] = device.requestVerification([sdk.VerificationMethod.SasV1]);
        await sendVerificationMessages(message);
        return { flow_id: request.flowId };
    },

    // After one sync: every verification with the user (`flows`), or the one named by flow_id
    // (phase null while the peer knows none by that ID).
    async verification(command) {
        await syncOnce(0);
        if (!command.flow_id) {
            const requests = peer.machine.getVerificationRequests(new sdk.UserId(command.user));
            return { flows: requests.map((r) => ({ flow_id: r.flowId, ...describeVerification(r) })) };
        }
        const request = peer.machine.getVerificationRequest(new sdk.UserId(command.user), command.flow_id);
        return request ? describeVerification(request) : { phase: null };
    },

    // accept, start_sas, accept_sas, confirm, mismatch or cancel.
    async verify_step(command) {
        const request = verificationRequest(command);
        const sas = () => {
            const found = request.getVerification();
            if (!(found instanceof sdk.Sas)) throw new Error("no SAS yet");
            return found;
        };
        switch (command.step) {
            case "accept":
                await sendVerificationMessages(request.acceptWithMethods([sdk.VerificationMethod.SasV1]));
                break;
            case "start_sas": {
                const started = await request.startSas();
                if (!started) throw new Error("SAS could not start");
                await sendVerificationMessages(started[1]);
                break;
            }
            case "accept_sas":
                await sendVerificationMessages(sas().accept());
                break;
            case "confirm":
                await sendVerificationMessages(await sas().confirm());
                break;
            case "mismatch":
                await sendVerificationMessages(sas().cancelWithCode("m.mismatched_sas"));
                break;
            case "cancel":
                await sendVerificationMessages(request.cancel());
                break;
            default:
                throw new Error(`unknown step ${command.step}`);
        }
        await flushOutgoing();
        return describeVerification(request);
    },

    // Whether the machine counts one device of a user as verified, whether it does so through
    // the owner's cross-signing, and whether it trusts the owner's identity.
    async device_verified(command) {
        const user = new sdk.UserId(command.user);
        const device = await peer.machine.getDevice(user, new sdk.DeviceId(command.device));
        if (!device) throw new Error(`no device ${command.device} of ${command.user}`);
        const identity = await peer.machine.getIdentity(user);
        return {
            verified: device.isVerified(),
            locally_trusted: device.isLocallyTrusted(),
            cross_signed: device.isCrossSigningTrusted(),
            user_verified: identity ? identity.isVerified() : false,
        };
    },
});

function answer(line) {
    process.stdout.write(JSON.stringify(line) + "\n");
}

const input = readline.createInterface({ input: process.stdin, terminal: false });
let queue = Promise.resolve();
input.on("line", (line) => {
    // One command at a time, in order: the machine is not made for overlapping calls.
    queue = queue.then(async () => {
        let command;
        try {
            command = JSON.parse(line);
        } catch {
            return answer({ id: null, ok: false, error: "not a JSON line" });
        }
        const operation = operations[command.op];
        if (!operation) return answer({ id: command.id, ok: false, error: `unknown op ${command.op}` });
        if (command.op !== "sign_in" && !peer.machine)
            return answer({ id: command.id, ok: false, error: "sign in first" });
        try {
            answer({ id: command.id, ok: true, ...(await operation(command)) });
        } catch (error) {
            answer({ id: command.id, ok: false, error: String(error?.stack ?? error) });
        }
    });
});
input.on("close", () => queue.then(() => process.exit(0)));
answer({ ready: true, node: process.version });
