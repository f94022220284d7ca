-- wrk script: every request is a GET /session signed with OAuth 1.0
-- HMAC-SHA1 and carrying a nonce of its own, so that each one can open a
-- session. All requests of a run share one timestamp (taken when the run
-- starts), since the server refuses a timestamp older than the last one it
-- accepted and requests of different threads arrive in no fixed order.
--
-- Usage: wrk ... -s session_sign.lua http://host:port/session -- \
--          CONSUMER_KEY CONSUMER_SECRET ACCESS_TOKEN ACCESS_SECRET [NONCE_PREFIX]
-- The secrets must consist of letters, digits and "-._~" (they are used as
-- the key unencoded).

local bit = require("bit")
local band, bor, bxor, bnot = bit.band, bit.bor, bit.bxor, bit.bnot
local rol, tobit, tohex = bit.rol, bit.tobit, bit.tohex

-- SHA-1 of a byte string, as 20 raw bytes.
local function sha1(message)
  local h0, h1, h2, h3, h4 =
    tobit(0x67452301), tobit(0xEFCDAB89), tobit(0x98BADCFE), tobit(0x10325476), tobit(0xC3D2E1F0)
  local length = #message
  message = message .. "\128" .. string.rep("\0", (55 - length) % 64)
  local bits = length * 8
  local tail = {}
  for i = 7, 0, -1 do
    tail[#tail + 1] = string.char(math.floor(bits / 2 ^ (8 * i)) % 256)
  end
  message = message .. table.concat(tail)
  local w = {}
  for block = 1, #message, 64 do
    for i = 0, 15 do
      local a, b, c, d = message:byte(block + 4 * i, block + 4 * i + 3)
      w[i] = bor(bit.lshift(a, 24), bit.lshift(b, 16), bit.lshift(c, 8), d)
    end
    for i = 16, 79 do
      w[i] = rol(bxor(w[i - 3], w[i - 8], w[i - 14], w[i - 16]), 1)
    end
    local a, b, c, d, e = h0, h1, h2, h3, h4
    for i = 0, 79 do
      local f, k
      if i < 20 then
        f, k = bor(band(b, c), band(bnot(b), d)), 0x5A827999
      elseif i < 40 then
        f, k = bxor(b, c, d), 0x6ED9EBA1
      elseif i < 60 then
        f, k = bor(band(b, c), band(b, d), band(c, d)), 0x8F1BBCDC
      else
        f, k = bxor(b, c, d), 0xCA62C1D6
      end
      local temp = tobit(rol(a, 5) + f + e + k + w[i])
      e, d, c, b, a = d, c, rol(b, 30), a, temp
    end
    h0, h1, h2, h3, h4 =
      tobit(h0 + a), tobit(h1 + b), tobit(h2 + c), tobit(h3 + d), tobit(h4 + e)
  end
  local hex = tohex(h0) .. tohex(h1) .. tohex(h2) .. tohex(h3) .. tohex(h4)
  return (hex:gsub("..", function(byte) return string.char(tonumber(byte, 16)) end))
end

local function hmac_sha1(key, message)
  if #key > 64 then key = sha1(key) end
  key = key .. string.rep("\0", 64 - #key)
  local inner, outer = {}, {}
  for i = 1, 64 do
    local byte = key:byte(i)
    inner[i] = string.char(bxor(byte, 0x36))
    outer[i] = string.char(bxor(byte, 0x5C))
  end
  return sha1(table.concat(outer) .. sha1(table.concat(inner) .. message))
end

local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local function base64(bytes)
  local out = {}
  for i = 1, #bytes, 3 do
    local a, b, c = bytes:byte(i, i + 2)
    local n = a * 65536 + (b or 0) * 256 + (c or 0)
    local chars = {}
    for j = 3, 0, -1 do
      local index = math.floor(n / 64 ^ j) % 64 + 1
      chars[#chars + 1] = alphabet:sub(index, index)
    end
    if not b then chars[3], chars[4] = "=", "="
    elseif not c then chars[4] = "=" end
    out[#out + 1] = table.concat(chars)
  end
  return table.concat(out)
end

local function encode(text)
  return (text:gsub("[^%w%-%._~]", function(c) return string.format("%%%02X", c:byte()) end))
end

local counter = 0
local threads_set_up = 0

-- Runs in wrk's main state: gives each thread its number (the global "id").
function setup(thread)
  thread:set("id", tostring(threads_set_up))
  threads_set_up = threads_set_up + 1
end

function init(args)
  consumer_key, consumer_secret, access_token, access_secret = args[1], args[2], args[3], args[4]
  nonce_prefix = (args[5] or "bench") .. "-" .. id .. "-"
  timestamp = tostring(os.time())
  url = "http://" .. wrk.headers["Host"] .. "/session"
  signing_key = consumer_secret .. "&" .. access_secret
  fixed_headers = {
    ["X-Server-Protocol-Version"] = "3",
    ["User-Agent"] = "wrk",
    ["Content-Type"] = "application/json;charset=UTF8",
  }
end

function request()
  counter = counter + 1
  local nonce = nonce_prefix .. counter
  local parameters = "oauth_consumer_key=" .. encode(consumer_key) ..
    "&oauth_nonce=" .. encode(nonce) ..
    "&oauth_signature_method=HMAC-SHA1" ..
    "&oauth_timestamp=" .. timestamp ..
    "&oauth_token=" .. encode(access_token) ..
    "&oauth_version=1.0"
  local base = "GET&" .. encode(url) .. "&" .. encode(parameters)
  local signature = encode(base64(hmac_sha1(signing_key, base)))
  local headers = {}
  for name, value in pairs(fixed_headers) do headers[name] = value end
  headers["Authorization"] = 'OAuth oauth_consumer_key="' .. consumer_key ..
    '", oauth_token="' .. access_token ..
    '", oauth_signature_method="HMAC-SHA1", oauth_signature="' .. signature ..
    '", oauth_timestamp="' .. timestamp ..
    '", oauth_nonce="' .. nonce .. '", oauth_version="1.0"'
  return wrk.format("GET", "/session", headers)
end
