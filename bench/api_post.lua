-- wrk script: every request is a POST to the URL's path carrying one fixed
-- JSON body and the headers an API route asks for (protocol version, user
-- agent, a session header that -noauth ignores, the JSON content type).
--
-- Usage: wrk ... -s api_post.lua http://host:port/server/devices -- '{"limit":100}'

function init(args)
  local body = args[1] or "{}"
  local headers = {}
  for name, value in pairs(wrk.headers) do headers[name] = value end
  headers["X-Server-Protocol-Version"] = "3"
  headers["User-Agent"] = "wrk"
  headers["X-QLX-Auth-Session"] = "bench"
  headers["Content-Type"] = "application/json;charset=UTF8"
  -- The request never changes, so it is formatted once per thread.
  prepared = wrk.format("POST", nil, headers, body)
end

function request()
  return prepared
end
