Feature: Named paths

  Scenario: A one-hop path keeps the relationship's own direction
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})-[:T]->(:B {name: 'b'})
      """
    When executing query:
      """
      MATCH p = (x)<-[r:T]-(y) RETURN p
      """
    Then the result should be, in any order:
      | p                                              |
      | <(:B {name: 'b'})<-[:T]-(:A {name: 'a'})>      |

  Scenario: A path of one node
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})
      """
    When executing query:
      """
      MATCH p = (a:A) RETURN p, length(p) AS l
      """
    Then the result should be, in any order:
      | p                  | l |
      | <(:A {name: 'a'})> | 0 |

  Scenario: A two-hop variable-length path has its middle node
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})-[:T]->(:M {name: 'm'})-[:T]->(:B {name: 'b'})
      """
    When executing query:
      """
      MATCH p = (a:A)-[r:T*2]->(b) RETURN [n IN nodes(p) | n.name] AS names, length(p) AS l
      """
    Then the result should be, in any order:
      | names           | l |
      | ['a', 'm', 'b'] | 2 |

  Scenario: A zero-length match is the path of the single node
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})
      """
    When executing query:
      """
      MATCH p = (a:A)-[r:T*0..1]->(b) RETURN [n IN nodes(p) | n.name] AS names, length(p) AS l
      """
    Then the result should be, in any order:
      | names | l |
      | ['a'] | 0 |

  Scenario: Relationships against the pattern's direction keep their own ends
    Given an empty graph
    And having executed:
      """
      CREATE (:B {name: 'b'})-[:R]->(:A {name: 'a'}), (b2:B {name: 'b'})
      """
    And having executed:
      """
      MATCH (a:A)<-[:R]-(b:B) CREATE (b)-[:S]->(:C {name: 'c'})
      """
    When executing query:
      """
      MATCH p = (a:A)<-[r:R]-(b)-[s:S]->(c)
      RETURN [n IN nodes(p) | n.name] AS names, startNode(r).name AS r_from, endNode(s).name AS s_to
      """
    Then the result should be, in any order:
      | names           | r_from | s_to |
      | ['a', 'b', 'c'] | 'b'    | 'c'  |

  Scenario: A path over a relationship followed both ways
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})<-[:T]-(:M {name: 'm'})-[:T]->(:B {name: 'b'})
      """
    When executing query:
      """
      MATCH p = (a:A)-[:T*2]-(b:B) RETURN [n IN nodes(p) | n.name] AS names
      """
    Then the result should be, in any order:
      | names           |
      | ['a', 'm', 'b'] |

  Scenario: A bound relationship list gives its end nodes
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})-[:T]->(:M {name: 'm'})-[:T]->(:B {name: 'b'})
      """
    When executing query:
      """
      MATCH (:A)-[rs:T*2]->(:B) WITH rs MATCH (x)-[rs*]->(y) RETURN x.name AS x, y.name AS y
      """
    Then the result should be, in any order:
      | x   | y   |
      | 'a' | 'b' |
  Scenario: A bound relationship list that is no chain in the direction matches nothing
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})-[:T]->(:M {name: 'm'})-[:T]->(:B {name: 'b'})
      """
    When executing query:
      """
      MATCH (:A)-[rs:T*2]->(:B) WITH rs MATCH (x)<-[rs*]-(y) RETURN x.name AS x, y.name AS y
      """
    Then the result should be empty
  Scenario: A bound relationship list whose start is bound to another node matches nothing
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})-[:T]->(:M {name: 'm'})-[:T]->(:B {name: 'b'})
      """
    When executing query:
      """
      MATCH (:A)-[rs:T*2]->(:B) WITH rs MATCH (x:M) MATCH (x)-[rs*]->(y) RETURN x.name AS x, y.name AS y
      """
    Then the result should be empty
  Scenario: A named path over a bound relationship list
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})-[:T]->(:M {name: 'm'})-[:T]->(:B {name: 'b'})
      """
    When executing query:
      """
      MATCH (:A)-[rs:T*2]->(:B) WITH rs MATCH p = (x)-[rs*]->(y) RETURN [n IN nodes(p) | n.name] AS names
      """
    Then the result should be, in any order:
      | names           |
      | ['a', 'm', 'b'] |
