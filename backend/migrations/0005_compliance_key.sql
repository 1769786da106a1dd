-- The account's compliance key. Only an owner provisions or rotates it,
-- from the desktop app, which keeps the private half out of the backend;
-- a key that carries a private part is refused.
create function public.desktop_set_compliance_key(p_account_id uuid, p_public_key text, p_key_fingerprint text,
                                                  p_attribution jsonb default '{}')
returns void language plpgsql security definer set search_path = public as $$
declare
  jwk jsonb;
  had_key boolean;
begin
  perform require_account_role(p_account_id, array['owner']);
  begin
    jwk := p_public_key::jsonb;
  exception when others then
    raise exception 'the compliance key must be a JWK' using errcode = '22023';
  end;
  if jsonb_typeof(jwk) <> 'object' or jwk ->> 'kty' is distinct from 'EC' or jwk ->> 'crv' is distinct from 'P-256'
     or jwk ->> 'x' is null or jwk ->> 'y' is null then
    raise exception 'the compliance key must be a P-256 public JWK' using errcode = '22023';
  end if;
  if jwk ? 'd' then
    raise exception 'the compliance key must not carry its private part' using errcode = '22023';
  end if;
  if coalesce(p_key_fingerprint, '') = '' then
    raise exception 'the compliance key needs a fingerprint' using errcode = '22023';
  end if;
  select exists (select 1 from desktop_account_compliance_keys where account_id = p_account_id) into had_key;
  insert into desktop_account_compliance_keys (account_id, public_key, key_fingerprint, created_by)
  values (p_account_id, p_public_key, p_key_fingerprint, auth.uid())
  on conflict (account_id) do update
    set public_key = excluded.public_key, key_fingerprint = excluded.key_fingerprint, rotated_at = now();
  perform write_audit(p_account_id,
                      case when had_key then 'compliance_key.rotated' else 'compliance_key.provisioned' end,
                      'compliance_key', p_account_id::text,
                      case when had_key then 'Compliance key rotated' else 'Compliance key provisioned' end,
                      jsonb_build_object('attribution', p_attribution, 'fingerprint', p_key_fingerprint));
end $$;

revoke execute on function public.desktop_set_compliance_key(uuid, text, text, jsonb) from public;
grant execute on function public.desktop_set_compliance_key(uuid, text, text, jsonb) to authenticated;
